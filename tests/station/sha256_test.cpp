// The image's digest, against the standard's known answers.
#include <string>

#include <gtest/gtest.h>

#include "station/sha256.h"

namespace {

TEST(Sha256Test, KnownAnswers) {
    struct Case {
        std::string input;
        int repeat;
        const char* digest;
    };
    const Case cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // A million 'a' in pieces that do not fall on block boundaries.
        {std::string(1000, 'a'), 1000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        station::Sha256 sha;
        for (int i = 0; i < c.repeat; ++i) {
            sha.Update(c.input.data(), c.input.size());
        }
        EXPECT_EQ(sha.HexFinal(), c.digest) << c.input.substr(0, 20);
    }
}

}  // namespace
