// The serial layer's round trip for one block: a 129-byte WriteBytes (128 bytes and their
// checksum), then a WaitByte(1000) for the one-byte answer, against a pty peer that answers
// every 129 bytes at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "serial/serial_port.h"

namespace {

// 128 data bytes plus their checksum byte.
constexpr std::uint32_t BLOCK_WITH_CHECKSUM = 129;
constexpr std::uint8_t ACK = 0x06;

// The device's end of a pseudo terminal, set raw so that bytes pass unchanged. Its own thread
// counts the bytes received and writes one ACK for every 129, carrying any remainder over to the
// next read.
class EchoPeer {
  public:
    EchoPeer() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(m_master);
        unlockpt(m_master);
        termios t{};
        tcgetattr(m_master, &t);
        cfmakeraw(&t);
        tcsetattr(m_master, TCSANOW, &t);
        // Drops the "/dev/" that ptsname puts in front, leaving the port name as "pts/N".
        m_name = std::string(ptsname(m_master)).substr(5);
        // The thread starts only after the descriptor and name are set up, since Run reads them.
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoPeer() {
        // Run checks the flag at least every 20 ms poll timeout, so join waits about that long.
        m_stop = true;
        m_thread.join();
        close(m_master);
    }
    const std::string& Name() const { return m_name; }

  private:
    void Run() {
        std::uint32_t pending = 0;
        std::uint8_t buffer[512];
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                usleep(1000);
                continue;
            }
            pending += static_cast<std::uint32_t>(n);
            // A read of 200 bytes gives one ACK and leaves 71; a following read of 58 brings the
            // count to 129 and gives another.
            while (pending >= BLOCK_WITH_CHECKSUM) {
                pending -= BLOCK_WITH_CHECKSUM;
                [[maybe_unused]] const ssize_t w = write(m_master, &ACK, 1);
            }
        }
    }

    int m_master = -1;
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A peer and a port are set up for each benchmark run. Each iteration times one block written and
// its answer awaited; no ACK within 1000 ms ends the run with an error.
void BM_BlockRoundTrip(benchmark::State& state) {
    EchoPeer peer;
    CSerialPort port;
    if (port.OpenPort(peer.Name().c_str(), CONVERSATION_BAUD) != SP_OK) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    std::uint8_t block[BLOCK_WITH_CHECKSUM];
    for (std::uint32_t i = 0; i < BLOCK_WITH_CHECKSUM; ++i) {
        block[i] = static_cast<std::uint8_t>(i);
    }
    for (auto _ : state) {
        port.WriteBytes(block, BLOCK_WITH_CHECKSUM);
        std::uint8_t answer = 0;
        if (!port.WaitByte(1000, &answer) || answer != ACK) {
            state.SkipWithError("no answer");
            break;
        }
    }
    port.ClosePort();
}

// Wall time is used because the answer comes from another thread through the kernel; only the
// aggregates of the 9 repetitions are reported.
BENCHMARK(BM_BlockRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
