// Scatterlist walks for block ciphers: hand a mode contiguous, aligned
// pieces that never split a cipher block, bouncing through small buffers
// where the lists do not cooperate, and write the results back.
#include "internal.h"

#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// mask is the alignment minus one, so x rounds up to the next multiple of mask + 1. With mask 7,
// 0x1003 becomes 0x1008 and 0x1008 stays; mask 0 leaves x unchanged.
unsigned long align_up(unsigned long x, unsigned long mask) { return (x + mask) & ~mask; }

// The first position at or after start, aligned to alignmask + 1, from
// which len bytes do not cross a page boundary.
u8 *blkcipher_get_spot(u8 *start, unsigned int len) {
  // The page start of the range's last byte decides. If start lies beyond it, the range fits in
  // start's page and start is kept; otherwise the range moves to that page start. With 4096-byte
  // pages, start 0x1ff0 and len 32 end at 0x200f, giving 0x2000. The move is at most len - 1
  // bytes, which is the slack the buffers below reserve.
  u8 *end_page = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(start + len - 1)) & PAGE_MASK);
  return start > end_page ? start : end_page;
}

// Alignment comes first and the page rule second. A page start is itself aligned whenever
// alignmask + 1 divides the page size, so the result stays aligned.
u8 *spot_after(u8 *p, unsigned int len, unsigned long alignmask) {
  return blkcipher_get_spot(reinterpret_cast<u8 *>(align_up(reinterpret_cast<unsigned long>(p), alignmask)), len);
}

bool in_hard_irq() { return false; }  // no interrupt nesting information yet

// --- blkcipher_walk -----------------------------------------------------------------

int blkcipher_walk_next(blkcipher_req *desc, blkcipher_walk *walk);

// The destination spot blkcipher_next_slow chose is found again from the same buffer, size and
// mask, so the buffer must not change between the two calls. The finished block is then copied out
// through the output position.
int blkcipher_done_slow(blkcipher_walk *walk, unsigned int bsize) {
  u8 *addr = spot_after(walk->buffer, bsize, walk->alignmask);
  scatterwalk_copychunks(addr, &walk->out, bsize, 1);
  return bsize;
}

// Without COPY the mode wrote straight into the mapped destination, so both positions just move n
// bytes. With COPY the result sits at the page start where blkcipher_next_copy put src and dst,
// and the caller advances the input itself.
int blkcipher_done_fast(blkcipher_walk *walk, unsigned int n) {
  if (walk->flags & BLKCIPHER_WALK_COPY) {
    // The bounce page holds the result: copy it into the destination.  (Its
    // start, not dst: in physical mode dst holds page and offset.)
    scatterwalk_copychunks(walk->page, &walk->out, n, 1);
    return n;
  }
  scatterwalk_advance(&walk->in, n);
  scatterwalk_advance(&walk->out, n);
  return n;
}

// The IV is copied back before walk->buffer is freed because a bounced IV lives in that buffer.
// buffer may alias page after a slow step, so it is freed only when it is a separate allocation.
// nbytes 0 stops the caller's loop.
int blkcipher_walk_finish(blkcipher_req *desc, blkcipher_walk *walk, int err) {
  if (walk->iv != desc->info) memcpy(desc->info, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page) kfree(walk->buffer);
  if (walk->page) free_page(reinterpret_cast<unsigned long>(walk->page));
  walk->buffer = nullptr;
  walk->page = nullptr;
  walk->nbytes = 0;
  return err;
}

// Taken when fewer than bsize contiguous bytes remain. An existing bounce page is reused;
// otherwise the allocation holds alignment slack, three blocks and page-rule slack. The
// destination spot comes before the source spot, the layout blkcipher_copy_iv places a bounced IV
// after, so the IV is not overwritten. nbytes becomes exactly one block.
int blkcipher_next_slow(blkcipher_req *desc, blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask) {
  if (!walk->buffer) walk->buffer = static_cast<u8 *>(walk->page);
  if (!walk->buffer) {
    unsigned int n = (alignmask + 1) + 3 * bsize + alignmask;
    n += (PAGE_SIZE - 1) & ~alignmask;  // room to move a spot off a page boundary
    walk->buffer = static_cast<u8 *>(kmalloc(n, GFP_ATOMIC));
    if (!walk->buffer) return blkcipher_walk_finish(desc, walk, -ENOMEM);
  }
  walk->dst.virt.addr = spot_after(walk->buffer, bsize, alignmask);
  walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + bsize, bsize);
  scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
  walk->nbytes = bsize;
  walk->flags |= BLKCIPHER_WALK_SLOW;
  return 0;
}

// The whole contiguous piece goes to the start of the bounce page and the mode works in place
// there. This is reached only with a page, since a failed page allocation forces the slow path.
int blkcipher_next_copy(blkcipher_walk *walk) {
  u8 *tmp = static_cast<u8 *>(walk->page);
  memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
  walk->src.virt.addr = tmp;
  walk->dst.virt.addr = tmp;
  return 0;
}

int blkcipher_next_fast(blkcipher_walk *walk) {
  walk->src.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->in));
  walk->dst.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->out));
  if (walk->src.virt.addr != walk->dst.virt.addr) walk->flags |= BLKCIPHER_WALK_DIFF;
  return 0;
}

// A remainder shorter than one cipher block flags the request and ends the walk with -EINVAL.
// bsize is one walk block, or less on the tail: with a 64-byte walk block, a 16-byte cipher block
// and 48 bytes left, bsize is 48.
int blkcipher_walk_next(blkcipher_req *desc, blkcipher_walk *walk) {
  if (walk->total < walk->cipher_blocksize) {
    desc->flags |= TFM_RES_BAD_BLOCK_LEN;
    return blkcipher_walk_finish(desc, walk, -EINVAL);
  }
  unsigned int bsize = min(walk->walk_blocksize, walk->total);
  walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
  unsigned int n = walk->total;
  if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
    walk->flags |= BLKCIPHER_WALK_COPY;
    if (!walk->page) {
      walk->page = reinterpret_cast<void *>(__get_free_page(GFP_ATOMIC));
      // Without a bounce page n is forced to 0, which sends this step down the slow path.
      if (!walk->page) n = 0;
    }
  }
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  int err;
  if (unlikely(n < bsize)) {
    err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
    goto set_phys_lowmem;
  }
  walk->nbytes = n;
  if (walk->flags & BLKCIPHER_WALK_COPY) {
    err = blkcipher_next_copy(walk);
    goto set_phys_lowmem;
  }
  err = blkcipher_next_fast(walk);

set_phys_lowmem:
  if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
    walk->src.phys.page = virt_to_page(walk->src.virt.addr);
    walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
    walk->src.phys.offset &= PAGE_SIZE - 1;
    walk->dst.phys.offset &= PAGE_SIZE - 1;
  }
  return err;
}

// Two block-sized spots are reserved and the IV follows them, with alignment slack and a page of
// slack so every page-rule move stays inside. walk->iv then points into walk->buffer until
// blkcipher_walk_finish copies it back.
int blkcipher_copy_iv(blkcipher_walk *walk) {
  unsigned bs = walk->walk_blocksize;
  unsigned aligned_bs = align_up(bs, walk->alignmask);
  unsigned ivsize = walk->ivsize;
  unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (walk->alignmask + 1);
  size += walk->alignmask & ~(CRYPTO_MINALIGN - 1);
  size += walk->alignmask + PAGE_SIZE;  // room for the spots' page rule
  walk->buffer = static_cast<u8 *>(kmalloc(size, GFP_ATOMIC));
  if (!walk->buffer) return -ENOMEM;
  u8 *iv = spot_after(walk->buffer, bs, walk->alignmask);
  iv = blkcipher_get_spot(iv + bs, bs);
  iv = blkcipher_get_spot(iv + bs, ivsize);
  walk->iv = static_cast<u8 *>(memcpy(iv, walk->iv, walk->ivsize));
  return 0;
}

// The caller must set total and the first list entries in walk->in.sg and walk->out.sg beforehand.
// With total 0 this returns 0, with nbytes 0 and nothing allocated, so the caller's loop never
// runs.
int blkcipher_walk_first(blkcipher_req *desc, blkcipher_walk *walk) {
  if (WARN_ON_ONCE(in_hard_irq())) return -EDEADLK;
  walk->iv = static_cast<u8 *>(desc->info);
  walk->nbytes = walk->total;
  if (unlikely(!walk->total)) return 0;
  walk->buffer = nullptr;
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
    int err = blkcipher_copy_iv(walk);
    if (err) return err;
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  walk->page = nullptr;
  return blkcipher_walk_next(desc, walk);
}

}  // namespace

// A non-negative err counts the bytes of the current piece the mode left unprocessed. With nbytes
// 100 and err 4, 96 bytes count as done and the last 4 are offered again. A slow step must use its
// whole block, so a leftover there ends the walk with -EINVAL.
int blkcipher_walk_done(blkcipher_req *desc, blkcipher_walk *walk, int err) {
  unsigned int n;
  if (likely(err >= 0)) {
    unsigned int nbytes = walk->nbytes - err;
    if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
      n = blkcipher_done_fast(walk, nbytes);
      if (walk->flags & BLKCIPHER_WALK_COPY) scatterwalk_advance(&walk->in, nbytes);
    } else if (WARN_ON(err)) {
      err = -EINVAL;
      nbytes = 0;
      n = 0;
      walk->total = nbytes;
      goto finish;
    } else {
      n = blkcipher_done_slow(walk, nbytes);
    }
    nbytes = walk->total - n;
    err = 0;
    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);
    walk->total = nbytes;
    walk->nbytes = nbytes;
    if (nbytes) return blkcipher_walk_next(desc, walk);
  } else {
    walk->total = 0;
    walk->nbytes = 0;
  }
finish:
  return blkcipher_walk_finish(desc, walk, err);
}

// Sizes come from the transform and pieces are handed out as virtual addresses. The caller must
// set total and the lists beforehand.
int blkcipher_walk_virt(blkcipher_req *desc, blkcipher_walk *walk) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  walk->walk_blocksize = crypto_tfm_alg_blocksize(desc->tfm);
  walk->cipher_blocksize = walk->walk_blocksize;
  walk->ivsize = desc->tfm->__crt_alg->cra_u.blkcipher.ivsize;
  walk->alignmask = crypto_tfm_alg_alignmask(desc->tfm);
  return blkcipher_walk_first(desc, walk);
}

int blkcipher_walk_phys(blkcipher_req *desc, blkcipher_walk *walk) {
  walk->flags |= BLKCIPHER_WALK_PHYS;
  walk->walk_blocksize = crypto_tfm_alg_blocksize(desc->tfm);
  walk->cipher_blocksize = walk->walk_blocksize;
  walk->ivsize = desc->tfm->__crt_alg->cra_u.blkcipher.ivsize;
  walk->alignmask = crypto_tfm_alg_alignmask(desc->tfm);
  return blkcipher_walk_first(desc, walk);
}

// blocksize is the least a piece may hold before the walk bounces it. The length check still uses
// the transform's own cipher block.
int blkcipher_walk_virt_block(blkcipher_req *desc, blkcipher_walk *walk, unsigned int blocksize) {
  walk->flags &= ~BLKCIPHER_WALK_PHYS;
  walk->walk_blocksize = blocksize;
  walk->cipher_blocksize = crypto_tfm_alg_blocksize(desc->tfm);
  walk->ivsize = desc->tfm->__crt_alg->cra_u.blkcipher.ivsize;
  walk->alignmask = crypto_tfm_alg_alignmask(desc->tfm);
  return blkcipher_walk_first(desc, walk);
}


// --- skcipher_walk (virtual mode) ------------------------------------------------

namespace {

bool skcipher_walk_gfp_sleep(skcipher_walk *walk) { return walk->flags & SKCIPHER_WALK_SLEEP; }
gfp_t skcipher_walk_gfp(skcipher_walk *walk) { return skcipher_walk_gfp_sleep(walk) ? GFP_KERNEL : GFP_ATOMIC; }

int skcipher_walk_next(skcipher_walk *walk);

// A pending write-back of an asynchronous walk: len bytes from data (a
// part of a bounce page, or a spot inside the record itself) for the
// destination position dst.
struct skcipher_walk_buffer {
  list_link entry;
  scatter_walk dst;
  unsigned int len;
  u8 *data;
  bool ends_page;  // the walk left its bounce page after this piece
};

// The output position is copied by value before the walk moves past it, so the completion writes
// the data where this piece belongs. ends_page stays false from the zeroed allocation.
void queue_write(skcipher_walk *walk, skcipher_walk_buffer *p, u8 *data, unsigned int len) {
  p->dst = walk->out;
  p->data = data;
  p->len = len;
  list_add_tail(&p->entry, &walk->buffers);
}

void set_phys(skcipher_walk *walk, u8 *src, u8 *dst) {
  walk->src.phys.page = virt_to_page(src);
  walk->src.phys.offset = offset_in_page(src);
  walk->dst.phys.page = virt_to_page(dst);
  walk->dst.phys.offset = offset_in_page(dst);
}

// Queued data and walk->page may point partway into a bounce page, so the address is masked to the
// page start. A null pointer is ignored.
void free_bounce_page(u8 *p) {
  if (p) free_page(reinterpret_cast<unsigned long>(p) & PAGE_MASK);
}

// In physical mode the hardware has not yet used the IV, buffer or page, so only the loop ends
// here. Otherwise the IV is copied back before buffer, which may hold it, is freed.
int skcipher_walk_finish(skcipher_walk *walk, int err) {
  walk->nbytes = 0;
  if (walk->flags & SKCIPHER_WALK_PHYS) return err;  // skcipher_walk_complete frees
  if (walk->iv != walk->oiv) memcpy(walk->oiv, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page) kfree(walk->buffer);
  free_bounce_page(walk->page);
  walk->buffer = nullptr;
  walk->page = nullptr;
  return err;
}

// Each physical slow block gets its own zeroed record with room for alignment slack and two
// blocks. Because the page rule moves a spot at most bsize - 1 bytes, one block always fits. src
// and dst share the spot, so the hardware works in place.
int skcipher_next_slow(skcipher_walk *walk, unsigned int bsize) {
  unsigned alignmask = walk->alignmask;
  if (walk->flags & SKCIPHER_WALK_PHYS) {
    // The block is bounced through a spot inside its own pending record.
    skcipher_walk_buffer *p = static_cast<skcipher_walk_buffer *>(
        kzalloc(sizeof(*p) + alignmask + 2 * bsize, skcipher_walk_gfp(walk)));
    if (!p) return skcipher_walk_finish(walk, -ENOMEM);
    u8 *v = spot_after(reinterpret_cast<u8 *>(p + 1), bsize, alignmask);
    scatterwalk_copychunks(v, &walk->in, bsize, 0);
    queue_write(walk, p, v, bsize);
    walk->nbytes = bsize;
    walk->flags |= SKCIPHER_WALK_SLOW;
    set_phys(walk, v, v);
    return 0;
  }
  if (!walk->buffer) walk->buffer = walk->page;
  if (!walk->buffer) {
    unsigned n = bsize + alignmask + ((PAGE_SIZE - 1) & ~alignmask);
    walk->buffer = static_cast<u8 *>(kzalloc(n, skcipher_walk_gfp(walk)));
    if (!walk->buffer) return skcipher_walk_finish(walk, -ENOMEM);
  }
  u8 *v = spot_after(walk->buffer, bsize, alignmask);
  walk->dst.virt.addr = v;
  walk->src.virt.addr = v;
  scatterwalk_copychunks(v, &walk->in, bsize, 0);
  walk->nbytes = bsize;
  walk->flags |= SKCIPHER_WALK_SLOW;
  return 0;
}

int skcipher_next_copy(skcipher_walk *walk) {
  u8 *tmp = walk->page;
  memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
  if (walk->flags & SKCIPHER_WALK_PHYS) {
    skcipher_walk_buffer *p = static_cast<skcipher_walk_buffer *>(kzalloc(sizeof(*p), skcipher_walk_gfp(walk)));
    if (!p) return skcipher_walk_finish(walk, -ENOMEM);
    queue_write(walk, p, tmp, walk->nbytes);
    set_phys(walk, tmp, tmp);
    // The next piece goes after this one in the same bounce page while a
    // whole chunk still fits after it; otherwise the page is left to the
    // completion to free and a new one is taken.
    unsigned long next = align_up(reinterpret_cast<unsigned long>(tmp) + walk->nbytes, walk->alignmask);
    // With 4096-byte pages, alignmask 15, chunksize 16 and a 1000-byte piece at offset 0, the next
    // piece starts at 1008. A piece that reaches the page end yields offset 0, so the page is
    // marked ended. buffer is cleared if it aliased the page, so that page memory is never passed
    // to kfree.
    if ((next & ~PAGE_MASK) == 0 || (next & ~PAGE_MASK) + walk->chunksize > PAGE_SIZE) {
      p->ends_page = true;
      if (walk->buffer == walk->page) walk->buffer = nullptr;
      walk->page = nullptr;
    } else {
      walk->page = reinterpret_cast<u8 *>(next);
    }
    return 0;
  }
  walk->src.virt.addr = tmp;
  walk->dst.virt.addr = tmp;
  return 0;
}

int skcipher_next_fast(skcipher_walk *walk) {
  if (walk->flags & SKCIPHER_WALK_PHYS) {
    walk->src.phys.page = scatterwalk_page(&walk->in);
    walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
    walk->dst.phys.page = scatterwalk_page(&walk->out);
    walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);
    return 0;
  }
  walk->src.virt.addr = scatterwalk_map(&walk->in);
  walk->dst.virt.addr = scatterwalk_map(&walk->out);
  if (walk->src.virt.addr != walk->dst.virt.addr) walk->flags |= SKCIPHER_WALK_DIFF;
  return 0;
}

int skcipher_walk_next(skcipher_walk *walk) {
  walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
  unsigned int n = walk->total;
  // bsize is the least a piece must hold: one chunk, fewer bytes on the tail, but never below a
  // block. With chunksize 16 and blocksize 1, 5 remaining bytes give 5 and 100 give 16.
  unsigned int bsize = min(walk->chunksize, max(n, walk->blocksize));
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  if (unlikely(n < bsize)) {
    // Only a remainder below one block is an error. A short contiguous run, or a failed page
    // allocation, goes through the slow path.
    if (unlikely(walk->total < walk->blocksize)) return skcipher_walk_finish(walk, -EINVAL);
  slow_path:
    return skcipher_next_slow(walk, bsize);
  }
  if (unlikely((walk->in.offset | walk->out.offset) & walk->alignmask)) {
    if (!walk->page) {
      walk->page = reinterpret_cast<u8 *>(__get_free_page(skcipher_walk_gfp(walk)));
      if (!walk->page) goto slow_path;
    }
    // A piece is limited to the room left after walk->page, which in physical mode may sit partway
    // into the page. It need not be whole blocks, since the mode returns any leftover.
    walk->nbytes = min(n, static_cast<unsigned int>(PAGE_SIZE - offset_in_page(walk->page)));
    walk->flags |= SKCIPHER_WALK_COPY;
    return skcipher_next_copy(walk);
  }
  walk->nbytes = n;
  return skcipher_next_fast(walk);
}

int skcipher_copy_iv(skcipher_walk *walk) {
  unsigned alignmask = walk->alignmask;
  unsigned ivsize = walk->ivsize;
  unsigned bs = walk->chunksize;
  unsigned size = align_up(bs, alignmask) + ivsize + alignmask + PAGE_SIZE;
  walk->buffer = static_cast<u8 *>(kmalloc(size, skcipher_walk_gfp(walk)));
  if (!walk->buffer) return -ENOMEM;
  u8 *iv = spot_after(walk->buffer, bs, alignmask);
  iv = spot_after(iv + bs, ivsize, alignmask);
  walk->iv = memcpy(iv, walk->iv, walk->ivsize);
  return 0;
}

// nbytes is zeroed first, so every early return leaves a walk the caller's loop does not enter.
int skcipher_walk_first(skcipher_walk *walk) {
  walk->nbytes = 0;
  if (WARN_ON_ONCE(in_hard_irq())) return -EDEADLK;
  if (unlikely(!walk->total)) return 0;
  walk->buffer = nullptr;
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
    int err = skcipher_copy_iv(walk);
    if (err) return err;
  }
  walk->page = nullptr;
  walk->nbytes = walk->total;
  return skcipher_walk_next(walk);
}

// Moves a position n bytes on, through following entries as needed.
void walk_skip(scatter_walk *w, unsigned int n) {
  scatterwalk_copychunks(nullptr, w, n, 2);
}

int skcipher_walk_aead_common(skcipher_walk *walk, aead_req *req, bool atomic) {
  crypto_aead *tfm = crypto_aead_reqtfm(req);
  walk->nbytes = 0;
  walk->iv = req->iv;
  walk->oiv = req->iv;
  if (unlikely(!walk->total)) return 0;
  walk->flags &= ~SKCIPHER_WALK_PHYS;
  // Both lists start past the associated data.
  scatterwalk_start(&walk->in, req->src);
  scatterwalk_start(&walk->out, req->dst);
  walk_skip(&walk->in, req->assoclen);
  walk_skip(&walk->out, req->assoclen);
  scatterwalk_done(&walk->in, 0, walk->total);
  scatterwalk_done(&walk->out, 0, walk->total);
  walk->flags &= ~SKCIPHER_WALK_SLEEP;
  walk->flags |= (req->base.flags & TFM_REQ_MAY_SLEEP) ? SKCIPHER_WALK_SLEEP : 0;
  walk->blocksize = crypto_aead_blocksize(tfm);
  walk->chunksize = crypto_aead_alg(tfm)->chunksize;
  walk->ivsize = crypto_aead_ivsize(tfm);
  walk->alignmask = crypto_aead_alignmask(tfm);
  int err = skcipher_walk_first(walk);
  // With atomic set, SLEEP is cleared only after the first step, so later steps allocate with
  // GFP_ATOMIC.
  if (atomic) walk->flags &= ~SKCIPHER_WALK_SLEEP;
  return err;
}

}  // namespace

// n is what the mode finished and nbytes what remains: with nbytes 64, err 4 and total 200, n is
// 60 and 140 remain. A negative err zeroes both. A physical fast piece has none of DIFF, COPY or
// SLOW, so it falls through to advancing both positions.
int skcipher_walk_done(skcipher_walk *walk, int err) {
  unsigned int n = walk->nbytes - err;
  unsigned int nbytes = walk->total - n;
  if (unlikely(err < 0)) {
    nbytes = 0;
    n = 0;
  } else if (likely(!(walk->flags & (SKCIPHER_WALK_PHYS | SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY |
                                      SKCIPHER_WALK_DIFF)))) {
    // Fast path, in place: nothing to write back.
  } else if (walk->flags & SKCIPHER_WALK_DIFF) {
    // Separately mapped: nothing to write back either.
  } else if (walk->flags & SKCIPHER_WALK_COPY) {
    // In physical mode the hardware has not written the bounce page yet:
    // skcipher_walk_complete copies it out; the walk only moves on.
    if (walk->flags & SKCIPHER_WALK_PHYS)
      scatterwalk_advance(&walk->out, n);
    else
      scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, 1);
    scatterwalk_advance(&walk->in, n);
    goto already_advanced;
  } else if (walk->flags & SKCIPHER_WALK_SLOW) {
    if (WARN_ON(err)) {
      err = -EINVAL;
      nbytes = 0;
    } else if (walk->flags & SKCIPHER_WALK_PHYS) {
      // The block waits in its queued record, so the output position only skips past it.
      walk_skip(&walk->out, n);
    } else {
      scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, 1);
    }
    goto already_advanced;
  }
  if (err > 0) err = 0;
  scatterwalk_advance(&walk->in, n);
  scatterwalk_advance(&walk->out, n);
  goto done;
already_advanced:
  if (err > 0) err = 0;
done:
  scatterwalk_done(&walk->in, 0, nbytes);
  scatterwalk_done(&walk->out, 1, nbytes);
  walk->total = nbytes;
  if (nbytes) return skcipher_walk_next(walk);
  return skcipher_walk_finish(walk, err);
}

namespace {

// buffer and page are cleared before the zero-length return, so a later finish or complete on that
// walk frees nothing.
int skcipher_walk_skcipher(skcipher_walk *walk, skcipher_req *req) {
  crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  walk->total = req->cryptlen;
  walk->nbytes = 0;
  walk->iv = req->iv;
  walk->oiv = req->iv;
  walk->buffer = nullptr;
  walk->page = nullptr;
  if (unlikely(!walk->total)) return 0;
  scatterwalk_start(&walk->in, req->src);
  scatterwalk_start(&walk->out, req->dst);
  walk->flags &= ~SKCIPHER_WALK_SLEEP;
  walk->flags |= (req->base.flags & TFM_REQ_MAY_SLEEP) ? SKCIPHER_WALK_SLEEP : 0;
  walk->blocksize = crypto_skcipher_blocksize(tfm);
  walk->chunksize = crypto_skcipher_chunksize(tfm);
  walk->ivsize = crypto_skcipher_ivsize(tfm);
  walk->alignmask = crypto_skcipher_alignmask(tfm);
  return skcipher_walk_first(walk);
}

}  // namespace

int skcipher_walk_virt(skcipher_walk *walk, skcipher_req *req, bool atomic) {
  walk->flags &= ~SKCIPHER_WALK_PHYS;
  int err = skcipher_walk_skcipher(walk, req);
  if (atomic) walk->flags &= ~SKCIPHER_WALK_SLEEP;
  return err;
}

// The pending list must be ready before the first step queues anything. The caller must end with
// skcipher_walk_complete, because finish leaves the queue and bounce memory to it.
int skcipher_walk_async(skcipher_walk *walk, skcipher_req *req) {
  walk->flags |= SKCIPHER_WALK_PHYS;
  list_init(&walk->buffers);
  return skcipher_walk_skcipher(walk, req);
}

// Each queued piece is written in queue order to its captured position. On an error nothing is
// written and the IV is not copied back, but every record and ended page is still freed.
void skcipher_walk_complete(skcipher_walk *walk, int err) {
  for (skcipher_walk_buffer *p : list_entries_safe(&walk->buffers, skcipher_walk_buffer, entry)) {
    if (!err) {
      scatter_walk out = p->dst;
      scatterwalk_copychunks(p->data, &out, p->len, 1);
      scatterwalk_done(&out, 1, 0);
    }
    // The page is freed also after an error: nothing else would.
    if (p->ends_page) free_bounce_page(p->data);
    list_del(&p->entry);
    kfree(p);
  }
  if (!err && walk->iv != walk->oiv) memcpy(walk->oiv, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page) kfree(walk->buffer);
  free_bounce_page(walk->page);
  walk->buffer = nullptr;
  walk->page = nullptr;
}

void skcipher_walk_atomise(skcipher_walk *walk) { walk->flags &= ~SKCIPHER_WALK_SLEEP; }

int skcipher_walk_aead(skcipher_walk *walk, aead_req *req, bool atomic) {
  walk->total = req->cryptlen;
  return skcipher_walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_encrypt(skcipher_walk *walk, aead_req *req, bool atomic) {
  walk->total = req->cryptlen;
  return skcipher_walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(skcipher_walk *walk, aead_req *req, bool atomic) {
  // The trailing authentication tag is not walked: cryptlen 80 with a 16-byte tag walks 64 bytes.
  walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
  return skcipher_walk_aead_common(walk, req, atomic);
}

// --- ablkcipher_walk (physical addresses only) ----------------------------------

namespace {

// A bounced block of an ablkcipher walk, written back at completion.
struct ablkcipher_buffer {
  list_link entry;
  scatter_walk dst;
  unsigned int len;
  u8 *data;  // the spot inside this record
};

int ablkcipher_walk_next(ablkcipher_req *req, ablkcipher_walk *walk);

int ablkcipher_walk_finish(ablkcipher_req *req, ablkcipher_walk *walk, int err) {
  walk->nbytes = 0;
  if (walk->iv != req->info) memcpy(req->info, walk->iv, req->base.tfm->crt_u.ablkcipher.ivsize);
  kfree(walk->iv_buffer);
  walk->iv_buffer = nullptr;
  return err;
}

// The block is read into a spot in its own record and queued with the current output position. src
// and dst both name the spot, so the data reaches its destination only at completion.
int ablkcipher_next_slow(ablkcipher_req *req, ablkcipher_walk *walk, unsigned int bsize) {
  unsigned int alignmask = crypto_tfm_alg_alignmask(req->base.tfm);
  ablkcipher_buffer *p =
      static_cast<ablkcipher_buffer *>(kmalloc(sizeof(*p) + alignmask + 2 * bsize, GFP_ATOMIC));
  if (!p) return ablkcipher_walk_finish(req, walk, -ENOMEM);
  u8 *v = spot_after(reinterpret_cast<u8 *>(p + 1), bsize, alignmask);
  p->dst = walk->out;
  p->len = bsize;
  p->data = v;
  scatterwalk_copychunks(v, &walk->in, bsize, 0);
  list_add_tail(&p->entry, &walk->buffers);
  walk->nbytes = bsize;
  walk->flags |= ABLKCIPHER_WALK_SLOW;
  walk->src.page = walk->dst.page = virt_to_page(v);
  walk->src.offset = walk->dst.offset = static_cast<unsigned int>(offset_in_page(v));
  return 0;
}

// Misalignment or a short contiguous run bounces just one block, so misaligned data moves one
// block per step.
int ablkcipher_walk_next(ablkcipher_req *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
  if (unlikely(walk->total < walk->blocksize)) {
    req->base.flags |= TFM_RES_BAD_BLOCK_LEN;
    return ablkcipher_walk_done(req, walk, -EINVAL);
  }
  walk->flags &= ~ABLKCIPHER_WALK_SLOW;
  unsigned int bsize = min(walk->blocksize, walk->total);
  unsigned int n = scatterwalk_clamp(&walk->in, walk->total);
  n = scatterwalk_clamp(&walk->out, n);
  if (n < bsize || ((walk->in.offset | walk->out.offset) & alignmask)) return ablkcipher_next_slow(req, walk, bsize);
  walk->src.page = scatterwalk_page(&walk->in);
  walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.page = scatterwalk_page(&walk->out);
  walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
  walk->nbytes = n;
  return 0;
}

}  // namespace

// A non-negative err counts unprocessed bytes, and a slow block must be used whole. On a negative
// err only the output position is closed and remaining stays 0, so the walk ends with that error.
int ablkcipher_walk_done(ablkcipher_req *req, ablkcipher_walk *walk, int err) {
  unsigned int remaining = 0;
  if (likely(err >= 0)) {
    unsigned int n = walk->nbytes - err;
    if (likely(!(walk->flags & ABLKCIPHER_WALK_SLOW))) {
      scatterwalk_advance(&walk->in, n);
      scatterwalk_advance(&walk->out, n);
    } else if (WARN_ON(err)) {
      err = -EINVAL;
      goto finish;
    } else {
      // The block reaches its destination at completion.
      walk_skip(&walk->out, n);
    }
    err = 0;
    remaining = walk->total - n;
    scatterwalk_done(&walk->in, 0, remaining);
    scatterwalk_done(&walk->out, 1, remaining);
  } else {
    scatterwalk_done(&walk->out, 1, 0);
  }
  walk->total = walk->nbytes = remaining;
  if (remaining) return ablkcipher_walk_next(req, walk);
finish:
  return ablkcipher_walk_finish(req, walk, err);
}

// The caller must set total, both lists and a ready walk->buffers. align_up moves a misaligned IV
// at most alignmask bytes into its ivsize + alignmask buffer, so ivsize bytes still fit.
int ablkcipher_walk_phys(ablkcipher_req *req, ablkcipher_walk *walk) {
  crypto_tfm *tfm = req->base.tfm;
  walk->blocksize = crypto_tfm_alg_blocksize(tfm);
  walk->nbytes = 0;
  if (WARN_ON_ONCE(in_hard_irq())) return -EDEADLK;
  walk->iv = static_cast<u8 *>(req->info);
  walk->nbytes = walk->total;
  if (unlikely(!walk->total)) return 0;
  walk->iv_buffer = nullptr;
  unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & alignmask)) {
    unsigned int ivsize = tfm->crt_u.ablkcipher.ivsize;
    walk->iv_buffer = static_cast<u8 *>(kmalloc(ivsize + alignmask, GFP_ATOMIC));
    if (!walk->iv_buffer) return -ENOMEM;
    walk->iv = static_cast<u8 *>(memcpy(reinterpret_cast<u8 *>(align_up(reinterpret_cast<unsigned long>(walk->iv_buffer), alignmask)),
                                        walk->iv, ivsize));
  }
  scatterwalk_start(&walk->in, walk->in.sg);
  scatterwalk_start(&walk->out, walk->out.sg);
  return ablkcipher_walk_next(req, walk);
}

// This runs once the hardware is done with the bounced blocks. Each block is written to its
// captured position without an error check, and its record is freed.
void __ablkcipher_walk_complete(ablkcipher_walk *walk) {
  for (ablkcipher_buffer *p : list_entries_safe(&walk->buffers, ablkcipher_buffer, entry)) {
    scatter_walk out = p->dst;
    scatterwalk_copychunks(p->data, &out, p->len, 1);
    scatterwalk_done(&out, 1, 0);
    list_del(&p->entry);
    kfree(p);
  }
}

}  // namespace varnu
