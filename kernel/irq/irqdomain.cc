// Interrupt domains: creation, the registry, associations of hardware
// numbers with interrupt numbers, their reverse maps and the specifier
// translation.  See <varnu/irqdomain.h>.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "internals.h"

namespace varnu {

// All domains, newest first, walked under irq_domain_mutex.
list_link irq_domain_list = LIST_LINK_INIT(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
irq_domain *irq_default_domain;

namespace {

// Serialises insertions into and deletions from every reverse tree.
DEFINE_MUTEX(revmap_trees_mutex);

// Holds the mutex for its own scope, and can't be copied, so the lock is released exactly once on
// every return path.
struct scoped_mutex {
  mutex *m;
  explicit scoped_mutex(mutex *lock) : m(lock) { mutex_lock(m); }
  ~scoped_mutex() { mutex_unlock(m); }
  scoped_mutex(const scoped_mutex &) = delete;
  scoped_mutex &operator=(const scoped_mutex &) = delete;
};

irq_domain *domain_of(list_link *l) { return container_of(l, irq_domain, link); }

// No device-tree nodes exist, so a node is never named in messages.
constexpr const char NO_NODE[] = "<no-node>";

// Lines still associated with a domain being removed are detached from
// it, so that nothing reaches the freed record through them (a later
// irq_dispose_mapping of such a line only warns), and their tree entries
// go so that the tree's nodes are not lost with the record.
void forget_domain(irq_domain *domain) {
  // Every number is looked at, and irq_get_irq_data may set up descriptors that were never used.
  // Only hardware numbers at or past revmap_size have tree entries to delete.
  for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
    irq_data *d = irq_get_irq_data(irq);
    if (!d || d->domain != domain) continue;
    if (d->hwirq >= domain->revmap_size) {
      scoped_mutex tree_guard(&revmap_trees_mutex);
      radix_tree_delete(&domain->revmap_tree, d->hwirq);
    }
    d->domain = nullptr;
    d->hwirq = 0;
  }
}

bool tree_is_empty(const irq_domain *domain) { return READ_ONCE(domain->revmap_tree.rnode) == nullptr; }

// The trigger bits of the line's state word.
void set_trigger_type(irq_data *d, unsigned int type) {
  unsigned int *state = &d->common->state_use_accessors;
  *state = (*state & ~IRQ_TRIGGER_MASK) | (type & IRQ_TRIGGER_MASK);
}

}  // namespace

// --- Firmware nodes ------------------------------------------------------------------

fwnode *irq_domain_alloc_fwnode(void *data) {
  // Both the record and its name must succeed, and on either failure both are released, so the
  // caller gets a node with a name or nothing.
  auto *fwid = static_cast<irqchip_fwid *>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
  char *name = kasprintf(GFP_KERNEL, "irqchip@%p", data);
  if (!fwid || !name) {
    kfree(fwid);
    kfree(name);
    return nullptr;
  }
  fwid->fwnode.type = FWNODE_IRQCHIP;
  fwid->name = name;
  fwid->data = data;
  return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode *node) {
  if (WARN_ON(!is_fwnode_irqchip(node))) return;
  irqchip_fwid *fwid = container_of(node, irqchip_fwid, fwnode);
  kfree(fwid->name);
  kfree(fwid);
}

// --- Creation and removal ---------------------------------------------------------------

irq_domain *__irq_domain_add(fwnode *fw, unsigned int size, unsigned long hwirq_max, unsigned int direct_max,
                             const irq_domain_ops *ops, void *host_data) {
  // A size whose table would not fit the address space is a failed
  // allocation, never a short one.
  irq_domain *domain = nullptr;
  // The bound keeps sizeof(irq_domain) + size * sizeof(unsigned int) from wrapping past the
  // largest size_t. A larger size skips the allocation, so the WARN below fires.
  if (size <= (~static_cast<size_t>(0) - sizeof(irq_domain)) / sizeof(unsigned int))
    domain = static_cast<irq_domain *>(kzalloc(sizeof(irq_domain) + size * sizeof(unsigned int), GFP_KERNEL));
  if (WARN_ON(!domain)) return nullptr;

  domain->fwnode = fw;
  domain->ops = ops;
  domain->host_data = host_data;
  domain->hwirq_max = hwirq_max;
  domain->revmap_direct_max_irq = direct_max;
  // Hardware numbers below revmap_size are found through linear_revmap, and higher ones through
  // revmap_tree.
  domain->revmap_size = size;
  INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);

  scoped_mutex guard(&irq_domain_mutex);
  // New domains go to the list head, so irq_find_matching_fwspec meets the newest first.
  list_add(&domain->link, &irq_domain_list);
  return domain;
}

irq_domain *irq_domain_add_simple(void *node, unsigned int size, unsigned int first_irq, const irq_domain_ops *ops,
                                  void *host_data) {
  // hwirq_max equals size and there is no direct range. A first_irq of 0 leaves every line to be
  // mapped later on demand.
  irq_domain *domain = __irq_domain_add(of_node_to_fwnode(node), size, size, 0, ops, host_data);
  if (!domain) return nullptr;
  if (first_irq > 0) irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
  return domain;
}

irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_irq, unsigned long first_hwirq,
                                  const irq_domain_ops *ops, void *host_data) {
  // The linear table also covers the numbers below first_hwirq. For example, first_hwirq 16 and
  // size 8 give a table of 24, with hwirq 16 to 23 associated with first_irq to first_irq + 7.
  irq_domain *domain = __irq_domain_add(of_node_to_fwnode(node), first_hwirq + size, first_hwirq + size, 0, ops,
                                        host_data);
  if (domain) irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
  return domain;
}

// Lines are detached while irq_domain_mutex is held, so no lookup under the mutex finds the
// domain. The record is freed only after the mutex is dropped.
void irq_domain_remove(irq_domain *domain) {
  {
    scoped_mutex guard(&irq_domain_mutex);
    WARN_ON(!tree_is_empty(domain));
    list_del(&domain->link);
    if (irq_default_domain == domain) irq_default_domain = nullptr;
    forget_domain(domain);
  }
  kfree(domain);
}

void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }

// --- Lookup -------------------------------------------------------------------------------

irq_domain *irq_find_matching_fwspec(irq_firmware_spec *fwspec, irq_domain_bus_token bus_token) {
  fwnode *fw = fwspec->fwnode;
  scoped_mutex guard(&irq_domain_mutex);
  for (list_link *l = irq_domain_list.next; l != &irq_domain_list; l = l->next) {
    irq_domain *h = domain_of(l);
    const irq_domain_ops *ops = h->ops;
    int rc;
    // A domain's select is used only when the spec carries parameters, then match, and only then a
    // plain comparison of firmware node and bus token. The first domain that accepts wins.
    if (ops && ops->select && fwspec->param_count)
      rc = ops->select(h, fwspec, bus_token);
    else if (ops && ops->match)
      rc = ops->match(h, nullptr, bus_token);
    else
      rc = fw != nullptr && h->fwnode == fw && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
    if (rc) return h;
  }
  return nullptr;
}

// Returns 0 when nothing is mapped. A null domain means the default domain.
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) return 0;

  // A direct hit requires the line with the same number to belong to this domain with this
  // hardware number. If it doesn't, the linear table is tried next.
  if (hwirq < domain->revmap_direct_max_irq) {
    irq_data *data = irq_domain_get_irq_data(domain, static_cast<unsigned int>(hwirq));
    if (data && data->hwirq == hwirq) return static_cast<unsigned int>(hwirq);
  }
  if (hwirq < domain->revmap_size) return READ_ONCE(domain->linear_revmap[hwirq]);

  // Tree readers take only the RCU read lock. Writers serialise on revmap_trees_mutex.
  rcu_read_lock();
  auto *data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
  rcu_read_unlock();
  return data ? data->irq : 0;
}

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq) {
  irq_data *d = irq_get_irq_data(virq);
  return d && d->domain == domain ? d : nullptr;
}

// --- Mapping ------------------------------------------------------------------------------

int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq) {
  if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", static_cast<unsigned int>(hwirq),
           domain->name))
    return -EINVAL;
  irq_data *d = irq_get_irq_data(virq);
  if (WARN(!d, "error: virq%i is not allocated", virq)) return -EINVAL;
  // A line belongs to at most one domain at a time; disassociate before reusing it.
  if (WARN(d->domain, "error: virq%i is already associated", virq)) return -EINVAL;

  {
    scoped_mutex guard(&irq_domain_mutex);
    // The association is set before map so the domain's callback can see it. Every failure path
    // below clears it again.
    d->hwirq = hwirq;
    d->domain = domain;
    if (domain->ops && domain->ops->map) {
      int ret = domain->ops->map(domain, virq, hwirq);
      if (ret) {
        // -EPERM: a line the firmware keeps; not worth a message.
        if (ret != -EPERM)
          pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq, virq, ret);
        d->domain = nullptr;
        d->hwirq = 0;
        return ret;
      }
      // An unnamed domain takes the name of its first mapped line's chip.
      if (!domain->name && d->chip) domain->name = d->chip->name;
    }

    // The reverse entry is published only after map succeeded, so irq_find_mapping never returns a
    // line whose mapping failed.
    if (hwirq < domain->revmap_size) {
      WRITE_ONCE(domain->linear_revmap[hwirq], virq);
    } else {
      int ret;
      {
        scoped_mutex tree_guard(&revmap_trees_mutex);
        ret = radix_tree_insert(&domain->revmap_tree, hwirq, d);
      }
      if (ret) {
        // Without its reverse entry the line could never be found and a
        // second mapping of the same hardware number would follow: undo.
        if (domain->ops && domain->ops->unmap) domain->ops->unmap(domain, virq);
        d->domain = nullptr;
        d->hwirq = 0;
        return ret;
      }
    }
  }

  // Only now may the line be requested. irq_domain_disassociate sets IRQ_NOREQUEST back.
  irq_modify_status(virq, IRQ_NOREQUEST, 0);
  return 0;
}

void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
  // Failures of single lines are warned or logged inside irq_domain_associate and skipped here. A
  // count of 0 or less maps nothing.
  for (int i = 0; i < count; i++) irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

void irq_domain_disassociate(irq_domain *domain, unsigned int irq) {
  irq_data *d = irq_get_irq_data(irq);
  if (WARN(!d || d->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq)) return;
  unsigned long hwirq = d->hwirq;

  // The line is first barred from requests and left with handle_bad_irq. Only after that are
  // unmap, the barrier and the cleared association done, so no handler runs on a half-removed
  // mapping.
  irq_modify_status(irq, 0, IRQ_NOREQUEST);
  irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
  // No handler may still be looking at the mapping.
  synchronize_irq(irq);
  if (domain->ops && domain->ops->unmap) domain->ops->unmap(domain, irq);
  smp_mb();
  d->domain = nullptr;
  d->hwirq = 0;

  // The reverse entry goes last; until then irq_find_mapping can still return the line.
  if (hwirq < domain->revmap_size) {
    WRITE_ONCE(domain->linear_revmap[hwirq], 0u);
  } else {
    scoped_mutex tree_guard(&revmap_trees_mutex);
    radix_tree_delete(&domain->revmap_tree, hwirq);
  }
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node, const cpumask *affinity) {
  if (virq >= 0)
    return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr, affinity);
  // Numbers near the hardware number keep the two easy to relate.
  unsigned int hint = static_cast<unsigned int>(hwirq % NR_IRQS);
  // Number 0 means "no mapping", so it is never handed out. A hardware number equal to NR_IRQS
  // gives 0 and falls back to 1.
  if (hint == 0) hint = 1;
  int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
  // If nothing fits at or above the hint, the search starts again from 1. For example, hint 150
  // with no room above it can still succeed lower down.
  if (ret <= 0 && hint > 1) ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
  return ret;
}

unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) {
    WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
    return 0;
  }
  unsigned int virq = irq_find_mapping(domain, hwirq);
  // An existing mapping is returned as it is, so repeated calls give the same number.
  if (virq) return virq;

  int ret = irq_domain_alloc_descs(-1, 1, hwirq, -1, nullptr);
  if (ret <= 0) return 0;
  virq = static_cast<unsigned int>(ret);
  if (irq_domain_associate(domain, virq, hwirq)) {
    // The number is given back when the association fails, so a failed call leaves no allocation
    // behind.
    irq_free_descs(virq, 1);
    return 0;
  }
  return virq;
}

int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
  // The numbers must be exactly irq_base onward; any taken number gives -EEXIST. Association
  // failures after that are not reported, and 0 is returned.
  int ret = __irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), -1, nullptr,
                              nullptr);
  if (ret < 0) return ret;
  irq_domain_associate_many(domain, irq_base, hwirq_base, count);
  return 0;
}

unsigned int irq_create_direct_mapping(irq_domain *domain) {
  if (!domain) domain = irq_default_domain;
  // No domain at all: nothing to map into.
  if (WARN_ON(!domain)) return 0;

  int ret = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
  // A direct line must fall below revmap_direct_max_irq so irq_find_mapping can find it by its own
  // number. A number allocated above that is released again.
  if (ret <= 0 || static_cast<unsigned int>(ret) >= domain->revmap_direct_max_irq) {
    pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
    if (ret > 0) irq_free_descs(static_cast<unsigned int>(ret), 1);
    return 0;
  }
  unsigned int virq = static_cast<unsigned int>(ret);
  // In direct mapping the hardware number is the line number itself.
  if (irq_domain_associate(domain, virq, virq)) {
    irq_free_descs(virq, 1);
    return 0;
  }
  return virq;
}

unsigned int irq_create_fwspec_mapping(irq_firmware_spec *fwspec) {
  irq_domain *domain;
  // A domain registered for wired interrupts is preferred. Any bus is accepted only when none is.
  // A spec with no node uses the default domain.
  if (fwspec->fwnode) {
    domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
    if (!domain) domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
  } else {
    domain = irq_default_domain;
  }
  if (!domain) {
    pr_warn("irq: no irq domain found for %s !\n", NO_NODE);
    return 0;
  }

  unsigned long hwirq;
  unsigned int type = IRQ_TRIGGER_NONE;
  if (domain->ops && domain->ops->xlate) {
    // A failing translation ends with 0 and creates nothing. Without xlate the first parameter is
    // taken as the hardware number and the type stays none.
    if (domain->ops->xlate(domain, nullptr, fwspec->param, static_cast<unsigned int>(fwspec->param_count), &hwirq,
                           &type))
      return 0;
  } else {
    hwirq = fwspec->param[0];
  }
  // Bits outside the trigger mask are warned about and dropped instead of being stored.
  if (WARN_ON(type & ~IRQ_TRIGGER_MASK)) type &= IRQ_TRIGGER_MASK;

  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq) {
    irq_data *d = irq_get_irq_data(virq);
    unsigned int current_type = irqd_get_trigger_type(d);
    // An unspecified or equal type reuses the line. A line with no type yet adopts the new one. A
    // conflicting type fails while the existing mapping stays.
    if (type == IRQ_TRIGGER_NONE || type == current_type) return virq;
    if (current_type == IRQ_TRIGGER_NONE) {
      set_trigger_type(d, type);
      return virq;
    }
    pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, NO_NODE);
    return 0;
  }

  virq = irq_create_mapping(domain, hwirq);
  if (!virq) return 0;
  irq_data *d = irq_get_irq_data(virq);
  if (!d) {
    // The new mapping is undone when no line data can be found for it.
    irq_dispose_mapping(virq);
    return 0;
  }
  set_trigger_type(d, type);
  return virq;
}

unsigned int irq_create_of_mapping(irq_of_spec *irq_data) {
  irq_firmware_spec fwspec = {};
  fwspec.fwnode = irq_data->np ? of_node_to_fwnode(irq_data->np) : nullptr;
  int count = irq_data->args_count;
  // Only the cells that exist are copied.
  if (count > IRQ_DOMAIN_SPEC_CELLS) count = IRQ_DOMAIN_SPEC_CELLS;
  if (count < 0) count = 0;
  fwspec.param_count = count;
  for (int i = 0; i < count; i++) fwspec.param[i] = irq_data->args[i];
  return irq_create_fwspec_mapping(&fwspec);
}

void irq_dispose_mapping(unsigned int virq) {
  // 0 is the "no mapping" number and is ignored.
  if (!virq) return;
  irq_data *d = irq_get_irq_data(virq);
  if (!d) return;
  irq_domain *domain = d->domain;
  // A line already detached, for example by irq_domain_remove, only warns here and keeps its
  // number allocated.
  if (WARN_ON(!domain)) return;
  irq_domain_disassociate(domain, virq);
  irq_free_descs(virq, 1);
}

// The domain and hardware number are accepted but not used. Only the line's chip, handler and data
// are set.
void irq_domain_set_info(irq_domain *, unsigned int virq, unsigned long, irq_chip *chip, void *chip_data,
                         irq_flow_handler_t handler, void *handler_data, const char *handler_name) {
  irq_set_chip_and_handler_name(virq, chip, handler, handler_name);
  irq_set_chip_data(virq, chip_data);
  irq_set_handler_data(virq, handler_data);
}

// --- Host tests -------------------------------------------------------------------------------

// Called by irq_reset_for_test after the descriptors were wiped: every
// domain is emptied of its tree entries and freed, and there is no default.
void irq_domain_placeholder_reset() {
  // Tree entries are found eight at a time by a gang lookup and deleted until the tree is empty.
  // Then the domain is unlinked and freed.
  while (!list_empty(&irq_domain_list)) {
    irq_domain *domain = domain_of(irq_domain_list.next);
    for (;;) {
      void **slots[8];
      unsigned long indices[8];
      unsigned int n = radix_tree_gang_lookup_slot(&domain->revmap_tree, slots, indices, 0, 8);
      if (!n) break;
      for (unsigned int i = 0; i < n; i++) radix_tree_delete(&domain->revmap_tree, indices[i]);
    }
    list_del(&domain->link);
    kfree(domain);
  }
  // The loop empties the list, so only the default pointer could still refer to a freed domain.
  irq_default_domain = nullptr;
}

// --- Translation helpers --------------------------------------------------------------------

int irq_domain_xlate_onecell(irq_domain *, void *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  // The type is always none; only the first cell is read.
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = IRQ_TRIGGER_NONE;
  return 0;
}

int irq_domain_xlate_twocell(irq_domain *, void *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  // For example, cells {5, 4} give hardware number 5 and type 4 & IRQ_TRIGGER_MASK.
  if (WARN_ON(intsize < 2)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TRIGGER_MASK;
  return 0;
}

int irq_domain_xlate_onetwocell(irq_domain *, void *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type) {
  // The second cell, when present, gives the type. With one cell the type is none, so both spec
  // forms work.
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intsize > 1 ? intspec[1] & IRQ_TRIGGER_MASK : IRQ_TRIGGER_NONE;
  return 0;
}

// With no select, match or map, lookups fall back to comparing firmware nodes, and associations
// run no map callback.
const irq_domain_ops irq_domain_simple_ops = {
    .match = nullptr,
    .select = nullptr,
    .map = nullptr,
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onetwocell,
};

}  // namespace varnu
