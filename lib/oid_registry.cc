// The registry of well-known ASN.1 object identifiers and the printing of
// encoded identifiers as dotted text.
//
// The registry tables (the BER contents octets of every identifier back to
// back, their start offsets, and a search table sorted by a one-byte hash)
// are computed at build time from the dotted list below, so the list is the
// only hand-written data.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/oid_registry.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

// In registry order (the OID enumeration).
constexpr const char *oid_dotted[OID__NR] = {
    "1.2.840.10030.4.3",   // sic: 10030
    "1.2.840.10040.4.1",
    "1.2.840.10045.4.1",
    "1.2.840.10045.2.1",
    "1.2.840.113549.1.1.1",
    "1.2.840.113549.1.1.2",
    "1.2.840.113549.1.1.3",
    "1.2.840.113549.1.1.4",
    "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14",
    "1.2.840.113549.1.7.1",
    "1.2.840.113549.1.7.2",
    "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.3",
    "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",
    "1.2.840.113549.1.9.15",
    "1.2.840.113549.1.9.16.2.11",
    "1.2.840.113549.2.2",
    "1.2.840.113549.2.4",
    "1.2.840.113549.2.5",
    "1.3.6.1.4.1.311.2.1.4",
    "1.3.6.1.4.1.311.2.1.11",
    "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15",
    "1.3.6.1.4.1.311.2.1.21",
    "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.5.5.7.1.1",
    "1.3.14.3.2.26",
    "2.16.840.1.101.3.4.2.1",
    "2.16.840.1.101.3.4.2.2",
    "2.16.840.1.101.3.4.2.3",
    "2.16.840.1.101.3.4.2.4",
    "2.5.4.3",
    "2.5.4.4",
    "2.5.4.6",
    "2.5.4.7",
    "2.5.4.8",
    "2.5.4.10",
    "2.5.4.11",
    "2.5.4.12",
    "2.5.4.13",
    "2.5.4.41",
    "2.5.4.42",
    "2.5.4.43",
    "2.5.4.44",
    "2.5.29.14",
    "2.5.29.15",
    "2.5.29.17",
    "2.5.29.18",
    "2.5.29.19",
    "2.5.29.31",
    "2.5.29.32",
    "2.5.29.35",
    "2.5.29.37",
};

constexpr size_t OID_DATA_LEN = 381;

// The one-byte hash of an encoding: length - 1 + 33 * (sum of the octets),
// folded by XOR of its four bytes.
constexpr u8 oid_hash(const u8 *octets, size_t len) {
  u32 sum = 0;
  for (size_t i = 0; i < len; ++i) sum += octets[i];
  u32 h = static_cast<u32>(len - 1) + 33 * sum;
  return static_cast<u8>((h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h);
}

// Order of the search table after the hash and the length: the octets
// compared from the last towards the first.  <0, 0 or >0.
constexpr int compare_from_end(const u8 *a, const u8 *b, size_t len) {
  for (size_t i = len; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

struct oid_search_entry {
  u8 hash;
  u8 oid;
};

struct oid_registry {
  u8 data[OID_DATA_LEN] = {};
  u16 index[OID__NR + 1] = {};
  oid_search_entry search[OID__NR] = {};

  constexpr size_t len(unsigned oid) const { return index[oid + 1] - index[oid]; }
  constexpr const u8 *octets(unsigned oid) const { return data + index[oid]; }

  // Encodes the dotted text at s after data[at]; returns the new end.
  static constexpr size_t encode(const char *s, u8 *out, size_t at) {
    u32 nums[16] = {};
    int n = 0;
    for (;;) {
      u32 v = 0;
      while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
      nums[n++] = v;
      if (*s != '.') break;
      ++s;
    }
    out[at++] = static_cast<u8>(nums[0] * 40 + nums[1]);
    for (int i = 2; i < n; ++i) {
      u8 base128[5];
      int k = 0;
      u32 v = nums[i];
      do {
        base128[k++] = v & 0x7f;
        v >>= 7;
      } while (v);
      while (k-- > 0) out[at++] = static_cast<u8>(base128[k] | (k ? 0x80 : 0));
    }
    return at;
  }

  constexpr bool before(const oid_search_entry &a, const oid_search_entry &b) const {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (len(a.oid) != len(b.oid)) return len(a.oid) < len(b.oid);
    return compare_from_end(octets(a.oid), octets(b.oid), len(a.oid)) < 0;
  }

  constexpr oid_registry() {
    size_t at = 0;
    for (unsigned i = 0; i < OID__NR; ++i) {
      index[i] = static_cast<u16>(at);
      at = encode(oid_dotted[i], data, at);
    }
    index[OID__NR] = static_cast<u16>(at);
    for (unsigned i = 0; i < OID__NR; ++i) {
      oid_search_entry e{oid_hash(octets(i), len(i)), static_cast<u8>(i)};
      unsigned j = i;
      for (; j > 0 && before(e, search[j - 1]); --j) search[j] = search[j - 1];
      search[j] = e;
    }
  }
};

constexpr oid_registry registry;
static_assert(registry.index[OID__NR] == OID_DATA_LEN, "the registry holds 381 octets");

}  // namespace

OID look_up_OID(const void *data, size_t datasize) {
  const u8 *octets = static_cast<const u8 *>(data);
  if (datasize == 0) return OID__NR;
  u8 hash = oid_hash(octets, datasize);

  unsigned lo = 0, hi = OID__NR;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    const oid_search_entry &e = registry.search[mid];
    int cmp;
    if (e.hash != hash) {
      cmp = e.hash < hash ? -1 : 1;
    } else {
      size_t len = registry.len(e.oid);
      if (len != datasize)
        cmp = len < datasize ? -1 : 1;
      else
        cmp = compare_from_end(registry.octets(e.oid), octets, len);
    }
    if (cmp == 0) return static_cast<OID>(e.oid);
    if (cmp > 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return OID__NR;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize) {
  const u8 *v = static_cast<const u8 *>(data);
  const u8 *end = v + datasize;
  if (v >= end) return -EBADMSG;

  // The first number holds the first two arcs as 40 * a + b, with b below
  // 40 for a = 0 and 1; arc 2 takes everything from 80 up (so 2.999 is one
  // number of two octets).
  unsigned long first = 0;
  u8 octet;
  do {
    if (v >= end) return -EBADMSG;
    octet = *v++;
    first = (first << 7) | (octet & 0x7f);
  } while (octet & 0x80);
  unsigned long arc0 = first < 80 ? first / 40 : 2;
  int count = snprintf(buffer, bufsize, "%lu.%lu", arc0, first - 40 * arc0);
  if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
  int total = count;
  buffer += count;
  bufsize -= count;

  while (v < end) {
    unsigned long num = 0;
    do {
      if (v >= end) return -EBADMSG;
      octet = *v++;
      num = (num << 7) | (octet & 0x7f);
    } while (octet & 0x80);
    count = snprintf(buffer, bufsize, ".%lu", num);
    if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
    total += count;
    buffer += count;
    bufsize -= count;
  }
  return total;
}

int sprint_OID(OID oid, char *buffer, size_t bufsize) {
  BUG_ON(oid >= OID__NR);
  int ret = sprint_oid(registry.octets(oid), registry.len(oid), buffer, bufsize);
  BUG_ON(ret == -EBADMSG);
  return ret;
}

}  // namespace varnu
