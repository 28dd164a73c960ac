// PLACEHOLDER for interrupt domains (interrupt-domain issue, branch
// irqdom): legacy domains as a fixed number range onto hardware lines,
// until the real domain layer replaces this file.
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned MAX_DOMAINS = 4;
irq_domain domains[MAX_DOMAINS];
unsigned domain_count;

}  // namespace

irq_domain *irq_domain_add_legacy(void *, unsigned int size, unsigned int first_irq, unsigned long first_hwirq,
                                  const irq_domain_ops *ops, void *host_data) {
  if (domain_count == MAX_DOMAINS || first_irq + size > NR_IRQS) return nullptr;
  irq_domain *dom = &domains[domain_count++];
  *dom = {ops, host_data, first_irq, first_hwirq, size};
  for (unsigned i = 0; i < size; i++) {
    irq_data *d = irq_get_irq_data(first_irq + i);
    d->hwirq = first_hwirq + i;
    d->domain = dom;
    if (ops && ops->map) ops->map(dom, first_irq + i, first_hwirq + i);
  }
  return dom;
}

int irq_domain_xlate_onecell(irq_domain *, void *, const u32 *intspec, unsigned int intsize, unsigned long *out_hwirq,
                             unsigned int *out_type) {
  if (intsize < 1) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = 0;
  return 0;
}

// Forgets the domains (host tests, with irq_reset_for_test).
void irq_domain_placeholder_reset() {
  memset(domains, 0, sizeof(domains));
  domain_count = 0;
}

}  // namespace varnu
