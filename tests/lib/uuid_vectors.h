// UUIDs as Python's uuid module stores them: the text, the bytes in text
// order (UUID.bytes) and with the first three fields little-endian
// (UUID.bytes_le).  Generated once with /usr/bin/python3:
//
//   import random, uuid
//   random.seed(2106)
//   for i in range(8):
//       u = uuid.UUID(int=random.getrandbits(128))
//       t = str(u)
//       if i % 2: t = t.upper()
//       print('{"%s", "%s", "%s"},' % (t, u.bytes.hex(), u.bytes_le.hex()))
#pragma once

namespace uuid_vectors {

struct uuid_vector {
  const char *text;
  const char *be_hex;
  const char *le_hex;
};

constexpr uuid_vector vectors[] = {
    {"8f596074-95d1-a6ed-aebd-423e61a9ea1a", "8f59607495d1a6edaebd423e61a9ea1a", "7460598fd195eda6aebd423e61a9ea1a"},
    {"E330B06B-55E2-6CD5-348F-F771D3E48553", "e330b06b55e26cd5348ff771d3e48553", "6bb030e3e255d56c348ff771d3e48553"},
    {"847e1e2e-ed9a-c5eb-06ac-e565f4ccd78b", "847e1e2eed9ac5eb06ace565f4ccd78b", "2e1e7e849aedebc506ace565f4ccd78b"},
    {"B30511CD-44E4-7C87-1ECD-AB7E353DB723", "b30511cd44e47c871ecdab7e353db723", "cd1105b3e444877c1ecdab7e353db723"},
    {"115b7b52-2507-4b8d-fe34-f7fffc975e01", "115b7b5225074b8dfe34f7fffc975e01", "527b5b1107258d4bfe34f7fffc975e01"},
    {"0DCD7261-C708-2F60-BB8B-1AFBA2887C74", "0dcd7261c7082f60bb8b1afba2887c74", "6172cd0d08c7602fbb8b1afba2887c74"},
    {"38299431-bab7-eee5-79ed-9f6a9812a16a", "38299431bab7eee579ed9f6a9812a16a", "31942938b7bae5ee79ed9f6a9812a16a"},
    {"75B11C8A-6FA8-7B89-E279-9E52E2D833EA", "75b11c8a6fa87b89e2799e52e2d833ea", "8a1cb175a86f897be2799e52e2d833ea"},
};

}  // namespace uuid_vectors
