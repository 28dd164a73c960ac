// Netlink attributes: validation, parsing, lookup and construction.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/nlattr.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/string.h>

namespace varnu {

// Minimum payload sizes indexed by policy type, used when a policy gives no len and summed by
// nla_policy_len; a 0 marks a type with its own rule or no minimum.
const u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0,                 // unspecified
    sizeof(u8),        // NLA_U8
    sizeof(u16),       // NLA_U16
    sizeof(u32),       // NLA_U32
    sizeof(u64),       // NLA_U64
    0,                 // NLA_STRING: own rule
    0,                 // NLA_FLAG: own rule
    sizeof(u64),       // NLA_MSECS
    NLA_HDRLEN,        // NLA_NESTED
    0,                 // NLA_NESTED_COMPAT: own rule
    0,                 // NLA_NUL_STRING: own rule
    0,                 // NLA_BINARY: own rule
    sizeof(s8),        // NLA_S8
    sizeof(s16),       // NLA_S16
    sizeof(s32),       // NLA_S32
    sizeof(s64),       // NLA_S64
};

namespace {

// 10 leftover warnings per 5 seconds (ticks at 1000 per second).
constexpr int NLA_PARSE_WARN_INTERVAL = 5 * 1000;
constexpr int NLA_PARSE_WARN_BURST = 10;
// Shared by every nla_parse call, so leftover warnings from all callers count against the same
// burst.
DEFINE_RATELIMIT_STATE(nla_parse_ratelimit, NLA_PARSE_WARN_INTERVAL, NLA_PARSE_WARN_BURST);

int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy) {
  int type = nla_type(nla);
  // Types outside 1..maxtype are ignored rather than refused, so the policy array needs maxtype +
  // 1 entries.
  if (type <= 0 || type > maxtype) return 0;

  const nla_policy *pt = &policy[type];
  BUG_ON(pt->type > NLA_TYPE_MAX);

  int attrlen = nla_len(nla);
  const char *data = static_cast<const char *>(nla_data(nla));

  switch (pt->type) {
    case NLA_FLAG:
      if (attrlen > 0) return -ERANGE;
      break;

    case NLA_NUL_STRING:
    case NLA_STRING: {
      if (pt->type == NLA_NUL_STRING) {
        // With a len the NUL must lie within the first len + 1 bytes: for len 4 a payload of abcd
        // and a NUL passes, while abcde and a NUL fails with -EINVAL since its first five bytes
        // hold no NUL.
        int m = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (m <= 0 || !memchr(data, '\0', m)) return -EINVAL;
      }
      if (attrlen < 1) return -ERANGE;
      if (pt->len) {
        // One trailing NUL is not counted against len, so a string of len bytes may carry its
        // terminator.
        if (data[attrlen - 1] == '\0') attrlen--;
        if (attrlen > pt->len) return -ERANGE;
      }
      break;
    }

    case NLA_BINARY:
      if (pt->len && attrlen > pt->len) return -ERANGE;
      break;

    case NLA_NESTED_COMPAT: {
      // A leading structure of len bytes, optionally followed (after its
      // padding) by a nested attribute that must fit in the payload.
      if (attrlen < pt->len) return -ERANGE;
      // With netlink's 4-byte alignment and len 6, aligned is 8: payloads of 6 or 7 bytes pass
      // with no inner attribute, 8 to 11 are refused, and from 12 on the inner header at offset 8
      // is read and its payload must fit too.
      int aligned = NLA_ALIGN(pt->len);
      if (attrlen < aligned) break;
      if (attrlen < aligned + NLA_HDRLEN) return -ERANGE;
      const nlattr *inner = reinterpret_cast<const nlattr *>(data + aligned);
      if (attrlen < aligned + NLA_HDRLEN + nla_len(inner)) return -ERANGE;
      break;
    }

    case NLA_NESTED:
      // An empty nest is accepted; otherwise the general minimum applies.
      if (attrlen == 0) break;
      [[fallthrough]];
    default: {
      // A policy len overrides the table's minimum, for the fixed types and for nests alike.
      int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
      if (attrlen < minlen) return -ERANGE;
    }
  }
  return 0;
}

}  // namespace

// Stops at the first attribute that fails; attributes with types outside 1..maxtype pass
// unchecked.
int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy) {
  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) return err;
  }
  return 0;
}

// Sums the padded size with header of each entry's len, or of its type's minimum; entries with
// neither add nothing.
int nla_policy_len(const nla_policy *p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    if (p->len)
      len += nla_total_size(p->len);
    else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
      len += nla_total_size(nla_attr_minlen[p->type]);
  }
  return len;
}

int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy) {
  const nlattr *nla;
  int rem;

  // tb must hold maxtype + 1 pointers; slots of types that never appear stay null.
  memset(tb, 0, sizeof(nlattr *) * (maxtype + 1));

  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type > 0 && type <= maxtype) {
      if (policy) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0) return err;
      }
      // A repeated type overwrites the earlier entry, so the last occurrence wins.
      tb[type] = const_cast<nlattr *>(nla);
    }
  }

  // rem above zero means bytes after the last whole attribute; they draw a rate-limited warning
  // but do not fail the parse.
  if (unlikely(rem > 0) && __ratelimit(&nla_parse_ratelimit))
    printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
           __ratelimit_current_comm());
  return 0;
}

nlattr *nla_find(const nlattr *head, int len, int attrtype) {
  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype) return const_cast<nlattr *>(nla);
  }
  return nullptr;
}

// Returns the source length without one trailing NUL even when the copy is cut short: abcdef and a
// NUL into dstsize 4 gives abc, NUL-filled, and returns 6; dstsize 0 writes nothing.
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize) {
  size_t srclen = nla_len(nla);
  const char *src = static_cast<const char *>(nla_data(nla));
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

int nla_memcpy(void *dest, const nlattr *src, int count) {
  // Copies at most count bytes and zero-fills the rest of dest, returning the bytes taken from the
  // attribute.
  int minlen = min(count, nla_len(src));
  memcpy(dest, nla_data(src), minlen);
  if (count > minlen) memset(static_cast<char *>(dest) + minlen, 0, count - minlen);
  return minlen;
}

int nla_memcmp(const nlattr *nla, const void *data, size_t size) {
  // Lengths are compared first, so a shorter payload orders before a longer one whatever its
  // bytes.
  int d = nla_len(nla) - static_cast<int>(size);
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const nlattr *nla, const char *str) {
  int len = static_cast<int>(strlen(str));
  const char *buf = static_cast<const char *>(nla_data(nla));
  int attrlen = nla_len(nla);
  // A single trailing NUL is ignored, so a payload of eth0 plus a NUL equals the string eth0.
  if (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  int d = attrlen - len;
  if (d == 0) d = memcmp(buf, str, len);
  return d;
}

// --- Writing ------------------------------------------------------------------

nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  // No room check here. nla_len covers header and payload only, while the zeroed padding after it
  // is taken from the buffer too: for attrlen 5 nla_len is 9 and 12 bytes are taken. The payload
  // is not cleared.
  nlattr *nla = reinterpret_cast<nlattr *>(skb_put(skb, nla_total_size(attrlen)));
  nla->nla_type = static_cast<u16>(attrtype);
  nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
  memset(reinterpret_cast<char *>(nla) + nla->nla_len, 0, nla_padlen(attrlen));
  return nla;
}

nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  // On too little room returns null and leaves the buffer unchanged.
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
  memcpy(nla_data(nla), data, attrlen);
}

int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

namespace {

// A header at an 8-byte boundary would put the payload 4 bytes off one.
bool nla_need_padding_for_64bit(const skbuff *skb) {
  return IS_ALIGNED(reinterpret_cast<unsigned long>(skb_tail_pointer(skb)), 8ul);
}

int nla_total_size_64bit(const skbuff *skb, int attrlen) {
  // Counts an extra header-only pad attribute whenever the tail sits on an 8-byte boundary.
  return nla_total_size(attrlen) + (nla_need_padding_for_64bit(skb) ? nla_total_size(0) : 0);
}

void nla_align_64bit(skbuff *skb, int padattr) {
  // The empty pad attribute moves the tail by one header, so the next header starts 4 bytes past
  // an 8-byte boundary and its payload lands on one.
  if (nla_need_padding_for_64bit(skb)) __nla_reserve(skb, padattr, 0);
}

}  // namespace

nlattr *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr) {
  nla_align_64bit(skb, padattr);
  return __nla_reserve(skb, attrtype, attrlen);
}

nlattr *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr) {
  // The room check includes the possible pad attribute, so a failed reservation leaves no stray
  // padding behind.
  if (unlikely(skb_tailroom(skb) < nla_total_size_64bit(skb, attrlen))) return nullptr;
  return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
  memcpy(nla_data(nla), data, attrlen);
}

int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  if (unlikely(skb_tailroom(skb) < nla_total_size_64bit(skb, attrlen))) return -EMSGSIZE;
  __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
  return 0;
}

void *__nla_reserve_nohdr(skbuff *skb, int attrlen) {
  // No header: payload and padding are zeroed together, and __nla_put_nohdr's copy then overwrites
  // the first attrlen bytes.
  void *start = skb_put(skb, NLA_ALIGN(attrlen));
  memset(start, 0, NLA_ALIGN(attrlen));
  return start;
}

void *nla_reserve_nohdr(skbuff *skb, int attrlen) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  void *start = __nla_reserve_nohdr(skb, attrlen);
  memcpy(start, data, attrlen);
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

int nla_append(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen))) return -EMSGSIZE;
  // Adds exactly attrlen bytes with no header or padding, though the room check asks for the
  // aligned size.
  memcpy(skb_put(skb, attrlen), data, attrlen);
  return 0;
}

}  // namespace varnu
