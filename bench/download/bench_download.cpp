// Download timing. Unpaced: an 8 MiB image (65535 blocks) into an in-process simulated device,
// beside a bare floor loop (write 129 bytes, wait for one byte) against a pty peer that answers
// at once. Paced (--paced): a 1 MiB image at 115200 baud, compared with the line's own time,
// through each adapter in turn: a bare pty, a latency timer set to 1 ms, one at its default
// 16 ms; with the hint the download draws, if any.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image/db_file.h"
#include "protocol/ack_waits.h"
#include "protocol/conversation.h"
#include "serial/serial_port.h"
#include "sim/device_sim.h"

namespace {

constexpr std::uint32_t UNPACED_BLOCKS = 65535;
constexpr std::uint32_t PACED_BLOCKS = 8192;
constexpr std::uint32_t PACED_RATE = 115200;
constexpr int FLOOR_ROUNDS = 20000;
constexpr double BITS_PER_BYTE = 10.0;  // start, 8 data bits, stop

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string WriteImage(const std::string& path, std::uint32_t blocks) {
    std::vector<std::uint8_t> data(65536 + std::size_t{blocks} * 128);
    const std::uint8_t head[10] = {0, 0, 'Z', 'O', 'L', 'T', 0x82, 0x7A, 0x33, 0x01};
    std::memcpy(data.data(), head, sizeof head);
    for (std::size_t i = 65536; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
}

// Takes the times at which the blocks begin (position 40 with no clear-phase bytes) and end.
class TimingSink : public IConversationSink {
  public:
    void SetProgressPos(std::uint32_t pos) override {
        if (pos == 40 && !m_started) {
            m_started = true;
            blocksStart = std::chrono::steady_clock::now();
            cpuAtStart = ThreadCpuSeconds();
        }
    }
    void OnResult(const ConversationResult&) override {
        blocksEnd = std::chrono::steady_clock::now();
        cpuAtEnd = ThreadCpuSeconds();
    }

    std::chrono::steady_clock::time_point blocksStart, blocksEnd;
    double cpuAtStart = 0, cpuAtEnd = 0;

  private:
    bool m_started = false;
};

struct DownloadRun {
    bool ok = false;
    double wall = 0;        // the whole download, discovery included
    double cpu = 0;         // the host thread's CPU time, the whole download
    double blocksWall = 0;  // the block loop and the final END
    double blocksCpu = 0;
    AckWaits ackWaits;
    std::string hint;  // what dbloader-cli would print after the result; empty: none
};

DownloadRun RunOnce(const std::string& image, std::uint32_t lineRate, const char* adapter = "pty") {
    sim::SimConfig config;
    config.lineRate = lineRate;
    std::string error;
    if (!sim::ParseAdapter(adapter, &config.adapter, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return {};
    }
    sim::DeviceSim device(config);
    if (!device.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return {};
    }
    CSerialPort serial;
    const std::string port = device.PortName();
    serial.SetPortLister([port] { return std::vector<PortInfo>{{port, ""}}; });
    TimingSink sink;
    DbFile file;
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const ConversationResult r = RunDownload(serial, file, image, sink);
    DownloadRun run;
    run.wall = Seconds(std::chrono::steady_clock::now() - t0);
    run.cpu = ThreadCpuSeconds() - cpu0;
    run.blocksWall = Seconds(sink.blocksEnd - sink.blocksStart);
    run.blocksCpu = sink.cpuAtEnd - sink.cpuAtStart;
    run.ok = r.ok;
    run.ackWaits = r.ackWaits;
    run.hint = AckWaitHint(r.ackWaits, port);
    if (!r.ok) {
        std::fprintf(stderr, "download failed: %s\n", r.Describe().c_str());
    }
    device.Stop();
    return run;
}

// The floor: the least a block can cost on a pty, one write of 129 bytes and one read of the
// answer, with a peer thread that answers as soon as it has the 129 bytes.
double FloorPerRound() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 0;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(slave, TCSANOW, &tio);

    std::atomic<bool> done{false};
    std::thread peer([&] {
        std::uint8_t buf[256];
        std::size_t have = 0;
        while (!done) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
            while (have >= 129) {
                have -= 129;
                const std::uint8_t ack = 0x06;
                if (write(master, &ack, 1) != 1) {
                    return;
                }
            }
        }
    });
    std::uint8_t block[129] = {};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOR_ROUNDS; ++i) {
        if (write(slave, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
            break;
        }
        pollfd p{slave, POLLIN, 0};
        std::uint8_t ack = 0;
        if (poll(&p, 1, 1000) != 1 || read(slave, &ack, 1) != 1) {
            break;
        }
    }
    const double perRound = Seconds(std::chrono::steady_clock::now() - t0) / FLOOR_ROUNDS;
    done = true;
    close(slave);
    close(master);  // ends the peer's read
    peer.join();
    return perRound;
}

// The time the line itself needs for a download of `blocks` blocks at `rate`: every byte each
// way, the answer to the beacon at 4800 baud included.
double LineSeconds(std::uint32_t blocks, std::uint32_t rate) {
    const double hostBytes = 3 + 3 + (2 + 1) + (4 + 1) + (2 + 1) + 3 + 3 + 129.0 * blocks + 3;
    const double deviceBytes = 3 + 3 + 2 + 4 + 2 + 1 + 3 + 1.0 * blocks + 1;
    const double discovery = 4 * BITS_PER_BYTE / 4800;
    return (hostBytes + deviceBytes) * BITS_PER_BYTE / rate + discovery;
}

}  // namespace

int main(int argc, char** argv) {
    bool paced = false;
    std::uint32_t pacedBlocks = PACED_BLOCKS;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paced") == 0) {
            paced = true;
        } else if (std::strncmp(argv[i], "--paced=", 8) == 0 && std::atoi(argv[i] + 8) > 0) {
            paced = true;
            pacedBlocks = static_cast<std::uint32_t>(std::atoi(argv[i] + 8));
        } else {
            std::fprintf(stderr, "usage: bench_download [--paced[=BLOCKS]]\n");
            return 2;
        }
    }
    char dir[] = "/tmp/bench-download-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    const std::string unpacedImage = WriteImage(std::string(dir) + "/8mib.bin", UNPACED_BLOCKS);

    // The machine is shared: take the floor on both sides of the download and use the mean.
    const double floorBefore = FloorPerRound();
    const DownloadRun u = RunOnce(unpacedImage, 0);
    const double floorAfter = FloorPerRound();
    const double floor = (floorBefore + floorAfter) / 2;
    const double perBlock = u.blocksWall / UNPACED_BLOCKS;
    std::printf("unpaced, %u blocks (8 MiB): %s\n", UNPACED_BLOCKS, u.ok ? "ok" : "FAILED");
    std::printf("  wall %.3f s, host CPU %.3f s (blocks: wall %.3f s, CPU %.3f s)\n", u.wall, u.cpu,
                u.blocksWall, u.blocksCpu);
    std::printf(
        "  per block %.1f us (host CPU %.1f us); floor %.1f us per round (before %.1f, after "
        "%.1f); ratio %.2f (target <= 1.50)\n",
        perBlock * 1e6, u.blocksCpu / UNPACED_BLOCKS * 1e6, floor * 1e6, floorBefore * 1e6,
        floorAfter * 1e6, floor > 0 ? perBlock / floor : 0.0);

    bool pacedOk = true;
    if (paced) {
        const std::string pacedImage = WriteImage(std::string(dir) + "/paced.bin", pacedBlocks);
        const double line = LineSeconds(pacedBlocks, PACED_RATE);
        std::printf("paced at %u baud, %u blocks (%.2f MiB of payload), line time %.3f s\n",
                    PACED_RATE, pacedBlocks, pacedBlocks / 8192.0, line);
        // The share of the line's ceiling each adapter keeps; none for the default timer, which
        // is what the hint is for.
        const struct {
            const char* adapter;
            double target;  // percent; 0: none
        } adapters[] = {{"pty", 98}, {"timer:1", 90}, {"timer:16", 0}};
        for (const auto& a : adapters) {
            const DownloadRun p = RunOnce(pacedImage, PACED_RATE, a.adapter);
            pacedOk = pacedOk && p.ok;
            const double share = 100.0 * line / p.wall;
            std::printf("  %-8s %s: wall %.3f s, %.1f%% of the line's ceiling", a.adapter,
                        p.ok ? "ok" : "FAILED", p.wall, share);
            if (a.target > 0) {
                std::printf(" (target >= %.0f%%: %s)", a.target,
                            share >= a.target ? "met" : "MISSED");
            }
            std::printf("; host CPU %.3f s; beyond the line %.0f us per block\n", p.cpu,
                        (p.wall - line) / pacedBlocks * 1e6);
            std::printf("           ACK waits: median %.2f ms of %u blocks, block loop %.3f s\n",
                        p.ackWaits.medianMs, p.ackWaits.count, p.ackWaits.blockLoopS);
            std::printf("           hint: %s\n", p.hint.empty() ? "(none)" : p.hint.c_str());
        }
        std::remove(pacedImage.c_str());
    }
    std::remove(unpacedImage.c_str());
    rmdir(dir);
    return u.ok && pacedOk ? 0 : 1;
}
