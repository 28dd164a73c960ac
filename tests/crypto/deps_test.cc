// The installed compression libraries, built freestanding from their
// sources, link into the 32-bit host build and round-trip data.
#include <cstdlib>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <minilzo.h>
#include <zlib.h>

namespace {

// zlib allocation hooks: the opaque pointer is ignored, and allocations go to calloc (zeroed
// memory) and free.
voidpf test_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void test_free(voidpf, voidpf p) { free(p); }

// A linear congruential generator with a fixed seed picks one of eight letters from bits 16 to 18
// of each state. The output is therefore repeatable and compressible, but not a trivial run.
std::vector<unsigned char> sample(size_t n) {
  std::vector<unsigned char> v(n);
  unsigned x = 12345;
  for (auto &c : v) {
    x = x * 1103515245 + 12345;
    c = "abcdefgh"[(x >> 16) & 7];
  }
  return v;
}

TEST(Dependencies, ZlibRoundTripWithOwnAllocator) {
  auto in = sample(20000);
  // The packed buffer has margin for data that does not shrink: 20000 + 20 + 1024 = 21044 bytes.
  // out is exactly the input size, so inflate has no slack.
  std::vector<unsigned char> packed(in.size() + in.size() / 1000 + 1024), out(in.size());
  z_stream s{};
  s.zalloc = test_alloc;
  s.zfree = test_free;
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = packed.data();
  s.avail_out = packed.size();
  // A single deflate call with Z_FINISH must reach Z_STREAM_END, because the output buffer is
  // large enough for the whole stream.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // total_out is the compressed length, which is the number of bytes the inflate side later reads.
  size_t plen = s.total_out;
  deflateEnd(&s);
  EXPECT_LT(plen, in.size());

  z_stream r{};
  r.zalloc = test_alloc;
  r.zfree = test_free;
  ASSERT_EQ(inflateInit(&r), Z_OK);
  r.next_in = packed.data();
  r.avail_in = plen;
  r.next_out = out.data();
  r.avail_out = out.size();
  ASSERT_EQ(inflate(&r, Z_FINISH), Z_STREAM_END);
  inflateEnd(&r);
  EXPECT_EQ(out, in);
}

TEST(Dependencies, LzoRoundTrip) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  auto in = sample(20000);
  // The output buffer uses LZO1X's worst-case bound for incompressible input: 20000 + 1250 + 64 +
  // 3 = 21317 bytes. wrk is the compressor's scratch memory of the required size.
  std::vector<unsigned char> packed(in.size() + in.size() / 16 + 64 + 3), out(in.size());
  std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
  // olen goes in as the capacity of out and comes back as the number of bytes written. plen is set
  // by the compressor.
  lzo_uint plen = 0, olen = out.size();
  ASSERT_EQ(lzo1x_1_compress(in.data(), in.size(), packed.data(), &plen, wrk.data()), LZO_E_OK);
  // The safe decompressor checks against olen's capacity and needs no work memory, hence nullptr.
  ASSERT_EQ(lzo1x_decompress_safe(packed.data(), plen, out.data(), &olen, nullptr), LZO_E_OK);
  EXPECT_EQ(olen, in.size());
  EXPECT_EQ(out, in);
}

}  // namespace
