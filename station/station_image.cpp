/*
 * Opens the image through the handle the station keeps, runs the selection and download checks,
 * then rereads it from the start to hash it. The identity saved here is what Unchanged compares
 * against later.
 */
#include "station/station_image.h"

#include <filesystem>
#include <vector>

#include "image/image.h"
#include "station/sha256.h"

namespace station {

bool StationImage::Unchanged() const {
    FileIdentity now;
    // False also when the identity cannot be read now.
    return file.Identity(&now) && now == identity;
}

ImageCheck CheckImage(const std::string& path, StationImage* image) {
    DbFile& file = image->file;
    if (!file.Open(path)) {
        return ImageCheck::OpenFailed;
    }
    const SelectionCheck selection = CheckForSelection(file);
    const DownloadCheck download =
        selection.result == CheckResult::Pass ? CheckForDownload(file) : DownloadCheck{};
    if (selection.result != CheckResult::Pass || download.result != CheckResult::Pass) {
        return ImageCheck::NotCorrect;
    }
    Sha256 sha;
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint64_t size = 0;
    // The checks have already read the file, so it is rewound. The identity is taken before
    // hashing, so it matches the bytes that were hashed.
    if (!file.Seek(0) || !file.Identity(&image->identity)) {
        return ImageCheck::ReadFailed;
    }
    for (;;) {
        const long n = file.Read(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (n < 0) {
            return ImageCheck::ReadFailed;
        }
        if (n == 0) {
            break;
        }
        sha.Update(chunk.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // On failure the path is kept as given.
    image->path = ec ? path : absolute.lexically_normal().string();
    image->size = size;
    image->stampText = selection.stampText;
    image->sha256 = sha.HexFinal();
    return ImageCheck::Pass;
}

}  // namespace station
