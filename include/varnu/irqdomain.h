// Interrupt domains: the translation between a controller's own hardware
// interrupt numbers and the kernel's interrupt numbers (0 to 159).
//
// A controller driver creates a domain (linear, simple or legacy) and the
// numbers are mapped on demand (irq_create_mapping) or in ranges (legacy,
// simple and strict mappings).  Hardware numbers below the domain's linear
// size are reverse-mapped through a table allocated with the record, the
// others through a radix tree.  The interrupt path translates back with
// irq_find_mapping, without locks.
//
// Domains are flat (no parents) and the system has no device-tree nodes:
// node arguments are carried and are always absent.  A node, when one is
// given, begins with its firmware node header, so its address is its
// firmware handle.
#pragma once

#include <varnu/fwnode.h>
#include <varnu/irq.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/radix-tree.h>
#include <varnu/types.h>

namespace varnu {

struct cpumask;
struct irq_domain;
struct irq_domain_chip_generic;

// What a domain serves, compared by lookups; 0 matches any domain.
enum irq_domain_bus_token : int {
  DOMAIN_BUS_ANY = 0,
  DOMAIN_BUS_WIRED = 1,
};

constexpr int IRQ_DOMAIN_SPEC_CELLS = 16;

// A firmware interrupt specifier: the controller's node and its cells.
struct irq_firmware_spec {
  ::varnu::fwnode *fwnode;
  int param_count;
  u32 param[IRQ_DOMAIN_SPEC_CELLS];
};

// A device-tree interrupt specifier (node, cells).  No device tree exists
// here; the form is kept for the controllers' translation path.
struct irq_of_spec {
  void *np;
  int args_count;
  u32 args[IRQ_DOMAIN_SPEC_CELLS];
};

struct irq_domain_ops {
  // Non-zero when the domain serves the node (for that bus token).
  int (*match)(irq_domain *d, void *node, irq_domain_bus_token bus_token);
  // The same for a whole specifier.
  int (*select)(irq_domain *d, irq_firmware_spec *fwspec, irq_domain_bus_token bus_token);
  // Sets up chip and flow handler of a newly associated number: 0 or an
  // error (-EPERM for a line the firmware keeps for itself).
  int (*map)(irq_domain *d, unsigned int virq, unsigned long hw);
  void (*unmap)(irq_domain *d, unsigned int virq);
  // Specifier cells to hardware number and trigger type: 0 or an error.
  int (*xlate)(irq_domain *d, void *node, const u32 *intspec, unsigned int intsize, unsigned long *out_hwirq,
               unsigned int *out_type);
};

struct irq_domain {
  list_link link;  // in irq_domain_list
  const char *name;
  const irq_domain_ops *ops;
  void *host_data;
  unsigned int flags;  // always 0 here
  ::varnu::fwnode *fwnode;
  irq_domain_bus_token bus_token;
  irq_domain_chip_generic *gc;
  unsigned long hwirq_max;              // hardware numbers are below it
  unsigned int revmap_direct_max_irq;   // below it: number == hardware number, no table entry
  unsigned int revmap_size;             // entries of linear_revmap
  radix_tree revmap_tree;               // hardware numbers at or above revmap_size
  unsigned int linear_revmap[];         // hardware number -> number, 0 = unmapped
};

extern const irq_domain_ops irq_domain_simple_ops;

// Every domain, newest first, and the mutex that guards the list and every
// association.
extern list_link irq_domain_list;
extern mutex irq_domain_mutex;
// The domain used when a caller gives none (null until set).
extern irq_domain *irq_default_domain;

// --- Firmware nodes for controllers without a firmware description ---------

constexpr u32 FWNODE_IRQCHIP = 6;

struct irqchip_fwid {
  ::varnu::fwnode fwnode;  // type FWNODE_IRQCHIP
  char *name;              // "irqchip@<data pointer>"
  void *data;
};

fwnode *irq_domain_alloc_fwnode(void *data);
void irq_domain_free_fwnode(fwnode *node);

inline bool is_fwnode_irqchip(const fwnode *node) { return node && node->type == FWNODE_IRQCHIP; }
// The firmware handle of a (device-tree) node: the node itself.
inline fwnode *of_node_to_fwnode(void *node) { return static_cast<fwnode *>(node); }

// --- Creation and removal -------------------------------------------------------

irq_domain *__irq_domain_add(fwnode *fw, unsigned int size, unsigned long hwirq_max, unsigned int direct_max,
                             const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_simple(void *node, unsigned int size, unsigned int first_irq, const irq_domain_ops *ops,
                                  void *host_data);
irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_irq, unsigned long first_hwirq,
                                  const irq_domain_ops *ops, void *host_data);
inline irq_domain *irq_domain_add_linear(void *node, unsigned int size, const irq_domain_ops *ops,
                                         void *host_data) {
  return __irq_domain_add(of_node_to_fwnode(node), size, size, 0, ops, host_data);
}
inline irq_domain *irq_domain_add_tree(void *node, const irq_domain_ops *ops, void *host_data) {
  return __irq_domain_add(of_node_to_fwnode(node), 0, ~0UL, 0, ops, host_data);
}
inline irq_domain *irq_domain_add_nomap(void *node, unsigned int max_irq, const irq_domain_ops *ops,
                                        void *host_data) {
  return __irq_domain_add(of_node_to_fwnode(node), 0, max_irq, max_irq, ops, host_data);
}
inline irq_domain *irq_domain_create_linear(fwnode *fw, unsigned int size, const irq_domain_ops *ops,
                                            void *host_data) {
  return __irq_domain_add(fw, size, size, 0, ops, host_data);
}
inline irq_domain *irq_domain_create_tree(fwnode *fw, const irq_domain_ops *ops, void *host_data) {
  return __irq_domain_add(fw, 0, ~0UL, 0, ops, host_data);
}
void irq_domain_remove(irq_domain *domain);
void irq_set_default_host(irq_domain *domain);

// --- Lookup -------------------------------------------------------------------------

irq_domain *irq_find_matching_fwspec(irq_firmware_spec *fwspec, irq_domain_bus_token bus_token);
// The number mapped to hwirq in the domain (the default domain for null),
// 0 when there is none.  Lock-free: callable from the interrupt path.
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq);
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);

// --- Mapping --------------------------------------------------------------------------

int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
void irq_domain_disassociate(irq_domain *domain, unsigned int irq);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node, const cpumask *affinity);
unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq);
int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_direct_mapping(irq_domain *domain);
unsigned int irq_create_fwspec_mapping(irq_firmware_spec *fwspec);
unsigned int irq_create_of_mapping(irq_of_spec *irq_data);
void irq_dispose_mapping(unsigned int virq);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);

// --- Translation helpers (xlate operations) -------------------------------------------

int irq_domain_xlate_onecell(irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);

}  // namespace varnu
