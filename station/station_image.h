// The image as the station checked it once, held open for the whole run: every worker reads it
// through this one handle, which keeps other programs out.
#pragma once

#include <cstdint>
#include <string>

#include "image/db_file.h"

namespace station {

struct StationImage {
    std::string path;  // absolute
    std::uint64_t size = 0;
    std::string stampText;  // YYYYMMDD
    std::string sha256;
    FileIdentity identity;
    DbFile file;

    // Whether the open file is still what was checked (nothing written into it since).
    bool Unchanged() const;
};

enum class ImageCheck {
    Pass,
    OpenFailed,  // "File Open Failed"
    NotCorrect,  // "It is not correct file."
    ReadFailed,  // it opened, but reading it failed
};

// The selection and download checks, once, and the image's size and SHA-256, all through the
// handle that the station then keeps open for its whole run.
ImageCheck CheckImage(const std::string& path, StationImage* image);

}  // namespace station
