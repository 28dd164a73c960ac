// Netlink attributes: the type-length-value stream that carries the
// parameters of a netlink message, its validation against a policy table,
// parsing into an array indexed by type, lookup, and construction at the
// tail of a socket buffer.
//
// Wire format (host byte order): a 4-byte header, length (header plus
// payload, without the trailing padding) then type, followed by the
// payload; every attribute occupies its length rounded up to 4 bytes.
#pragma once

#include <varnu/compiler.h>
#include <varnu/skbuff_placeholder.h>
#include <varnu/types.h>

namespace varnu {

struct nlattr {
  u16 nla_len;
  u16 nla_type;
};
ASSERT_SIZE(nlattr, 4);
ASSERT_OFFSET(nlattr, nla_len, 0);
ASSERT_OFFSET(nlattr, nla_type, 2);

// Type bits: nested, network byte order; the rest is the attribute type.
constexpr u16 NLA_F_NESTED = 1u << 15;
constexpr u16 NLA_F_NET_BYTEORDER = 1u << 14;
constexpr u16 NLA_TYPE_MASK = static_cast<u16>(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));

constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_HDRLEN = 4;
constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }

// Policy types.
enum : u16 {
  NLA_UNSPEC = 0,
  NLA_U8 = 1,
  NLA_U16 = 2,
  NLA_U32 = 3,
  NLA_U64 = 4,
  NLA_STRING = 5,
  NLA_FLAG = 6,
  NLA_MSECS = 7,
  NLA_NESTED = 8,
  NLA_NESTED_COMPAT = 9,
  NLA_NUL_STRING = 10,
  NLA_BINARY = 11,
  NLA_S8 = 12,
  NLA_S16 = 13,
  NLA_S32 = 14,
  NLA_S64 = 15,
};
constexpr u16 NLA_TYPE_MAX = NLA_S64;

// One row per attribute type: the policy type and a length whose meaning
// depends on it (a minimum, a maximum, or the leading structure's size).
struct nla_policy {
  u16 type;
  u16 len;
};
ASSERT_SIZE(nla_policy, 4);

// Minimum payload of each policy type when the row's len is 0 (0: none or
// a rule of its own).
extern const u8 nla_attr_minlen[NLA_TYPE_MAX + 1];

// --- Sizes and walking --------------------------------------------------------

// Length field of an attribute with `payload` bytes.
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
// Bytes it occupies in the stream.
constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

__always_inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
__always_inline void *nla_data(const nlattr *nla) {
  return const_cast<char *>(reinterpret_cast<const char *>(nla) + NLA_HDRLEN);
}
// Payload length.
__always_inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Well-formed within `remaining` bytes: a whole header whose length covers
// itself and stays within them.  Reads the header only when it fits.
__always_inline bool nla_ok(const nlattr *nla, int remaining) {
  return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
         nla->nla_len <= remaining;
}

// The attribute after nla; *remaining drops by the bytes nla occupies (it
// may go negative when the padding is missing at the end of the stream).
__always_inline nlattr *nla_next(const nlattr *nla, int *remaining) {
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return reinterpret_cast<nlattr *>(reinterpret_cast<char *>(const_cast<nlattr *>(nla)) + totlen);
}

// for (pos, rem over the stream head/len): every well-formed attribute.
#define nla_for_each_attr(pos, head, len, rem) \
  for ((pos) = (head), (rem) = (len); ::varnu::nla_ok((pos), (rem)); (pos) = ::varnu::nla_next((pos), &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
  nla_for_each_attr(pos, static_cast<::varnu::nlattr *>(::varnu::nla_data(nla)), ::varnu::nla_len(nla), rem)

// --- Reading ------------------------------------------------------------------

// Checks every well-formed attribute whose type is 1 to maxtype against its
// policy row; 0 or the first negative result (-ERANGE, -EINVAL).
int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy);
// Fills tb[0..maxtype] with the last attribute of each type (NULL for the
// absent ones), validating each against the policy when one is given.
int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy);
// The first well-formed attribute of the type, or NULL.
nlattr *nla_find(const nlattr *head, int len, int attrtype);
// Room needed for every attribute of an n-row policy.
int nla_policy_len(const nla_policy *p, int n);

// Copies a string attribute (without a final NUL) into a zero-filled
// buffer of dstsize bytes, always terminated; returns the source length.
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize);
// Copies min(count, payload) bytes and zeroes the rest of count.
int nla_memcpy(void *dest, const nlattr *src, int count);
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
int nla_strcmp(const nlattr *nla, const char *str);

// --- Writing at the tail of a socket buffer -----------------------------------
// The __ forms assume the room is there (running out is a kernel bug); the
// others check it first.

nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);

// 64-bit payloads: a pad attribute of type padattr goes first when needed
// so that the payload lands on an 8-byte boundary.
nlattr *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
nlattr *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);

// Data without a header, padded to 4 bytes with zeros.
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
// Appends exactly attrlen bytes (no padding), given room for the padded size.
int nla_append(skbuff *skb, int attrlen, const void *data);

}  // namespace varnu
