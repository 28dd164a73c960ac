// make bench: CRC-32 and CRC-32C throughput on the host, against zlib's
// crc32 measured in the same run (a fixed amount of work; figures only).
#include <chrono>
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>
#include <zlib.h>

#include "host/test.h"

#include <varnu/crc32.h>

namespace {

// Times all the calls as one span on the steady clock; for example, 65536 bytes times 1024 calls
// in 0.05 s gives about 1342 MB/s.
template <typename F>
double mbytes_per_second(F f, size_t bytes_per_call, int calls) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; i++) f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(bytes_per_call) * calls / s / 1e6;
}

TEST(CrcBench, HostThroughputAgainstZlib) {
  for (size_t len : {1500u, 65536u}) {
    // One spare byte lets the odd-address run at data()+1 still read len bytes inside the buffer.
    std::vector<unsigned char> buf(len + 1);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<unsigned char>(i * 131 + 7);
    // 64 MiB over 1500-byte buffers is 44739 calls; over 65536-byte buffers it is 1024.
    const int calls = static_cast<int>((64u << 20) / len);  // 64 MiB per figure
    // Each result is added into a volatile, so the calls are not dropped as unused.
    volatile varnu::u32 sink = 0;
    double ours = mbytes_per_second([&] { sink = sink + varnu::crc32_le(~0u, buf.data(), len); }, len, calls);
    double zlib = mbytes_per_second(
        [&] { sink = sink + static_cast<varnu::u32>(::crc32(0, buf.data(), static_cast<uInt>(len))); }, len, calls);
    double ours_c = mbytes_per_second([&] { sink = sink + varnu::__crc32c_le(~0u, buf.data(), len); }, len, calls);
    double odd = mbytes_per_second([&] { sink = sink + varnu::crc32_le(~0u, buf.data() + 1, len); }, len, calls);
    printf("bench: crc32_le %zu-byte buffers: %.0f MB/s, zlib crc32 %.0f MB/s, ratio %.2f (host)\n", len, ours,
           zlib, ours / zlib);
    printf("bench: crc32_le %zu-byte buffers at an odd address: %.0f MB/s (host)\n", len, odd);
    printf("bench: __crc32c_le %zu-byte buffers: %.0f MB/s, ratio to zlib crc32 %.2f (host)\n", len, ours_c,
           ours_c / zlib);
  }
}

}  // namespace
