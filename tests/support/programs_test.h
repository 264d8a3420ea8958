// The fixture of the tests that run dbloader-cli against dbloader-sim processes, as a production
// line runs them: a folder of the test's own, DB images in it, simulators and the program as
// children. The including test defines DBLOADER_CLI_PATH and DBLOADER_SIM_PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/image_file.h"

namespace programs_test {

// The stamp of the tests' images, and the simulator's own.
inline constexpr std::uint32_t IMAGE_STAMP = 20240102;
inline const std::string IMAGE_STAMP_TEXT = "2024/01/02";
inline const std::string SIM_STAMP_TEXT = "2015/09/14";
// Generous: the machine is shared and noisy.
inline constexpr auto RUN_LIMIT = std::chrono::seconds(180);

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Child::KillChildrenOnInterrupt();
        m_dir = MakeTempDir();
    }

    // An image of `blocks` blocks with the tests' stamp.
    std::string Image(std::uint32_t blocks) {
        ImageLayout layout;
        layout.stamp = IMAGE_STAMP;
        layout.length = 65536 + 128ull * blocks;
        return WriteImage(m_dir + "/image" + std::to_string(blocks) + ".bin", layout);
    }

    // A simulator with these options; its port (pts/N). The simulator is LastSim() then.
    std::string StartSim(const std::vector<std::string>& args) {
        m_sims.push_back(std::make_unique<Child>(DBLOADER_SIM_PATH, args, m_dir));
        const std::string path = m_sims.back()->FirstLine();
        EXPECT_EQ(path.rfind("/dev/", 0), 0u) << m_sims.back()->Err();
        return path.size() > 5 ? path.substr(5) : path;
    }
    Child& LastSim() { return *m_sims.back(); }

    std::unique_ptr<Child> Cli(const std::vector<std::string>& args, const std::string& name = {}) {
        return std::make_unique<Child>(DBLOADER_CLI_PATH, args, m_dir, name);
    }

    // dbloader-cli station IMAGE --port P... EXTRA...
    std::unique_ptr<Child> Station(const std::string& image, const std::vector<std::string>& ports,
                                   const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"station", image};
        for (const std::string& p : ports) {
            args.push_back("--port");
            args.push_back(p);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    }

    std::string m_dir;
    std::vector<std::unique_ptr<Child>> m_sims;
};

}  // namespace programs_test
