// Interrupt domains: the mapping table (linear limits, the tree beyond the
// linear map, legacy ranges, hardware number 0, repeated mappings,
// disposal), association errors and their messages, strict and direct
// mappings, specifier translation with trigger types, domain lookup by
// firmware node, and removal.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/irqdomain.h>

namespace {

using namespace varnu;

// A controller whose map operation installs a recording chip, refuses the
// hardware numbers it is told to, and logs map and unmap calls.
struct fake_controller {
  irq_chip chip{};
  std::vector<std::string> calls;
  unsigned long refuse_hwirq = ~0UL;
  int refuse_with = 0;
};
fake_controller *ctl;

int fake_map(irq_domain *d, unsigned int virq, unsigned long hw) {
  auto *c = static_cast<fake_controller *>(d->host_data);
  c->calls.push_back("map " + std::to_string(virq) + " " + std::to_string(hw));
  if (hw == c->refuse_hwirq) return c->refuse_with;
  irq_set_chip_and_handler(virq, &c->chip, handle_level_irq);
  return 0;
}

void fake_unmap(irq_domain *d, unsigned int virq) {
  auto *c = static_cast<fake_controller *>(d->host_data);
  c->calls.push_back("unmap " + std::to_string(virq));
}

const irq_domain_ops fake_ops = {
    .match = nullptr,
    .select = nullptr,
    .map = fake_map,
    .unmap = fake_unmap,
    .xlate = irq_domain_xlate_twocell,
};

// The warnings given since the last call, and their messages (taken from
// the log, which is cleared).
std::string warning_texts() {
  host::take_warnings();
  std::string all = host::printk_raw();
  host::printk_clear();
  return all;
}

class radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

class IrqDomain : public testing::Test {
 protected:
  fake_controller fc;
  std::vector<irq_domain *> domains;

  void SetUp() override {
    irq_reset_for_test();
    fc.chip.name = "FAKE";
    ctl = &fc;
    host::printk_clear();
  }
  void TearDown() override {
    for (irq_domain *d : domains) irq_domain_remove(d);
    host::take_warnings();
    host::rcu_grace_period();
    irq_reset_for_test();
  }
  irq_domain *keep(irq_domain *d) {
    if (d) domains.push_back(d);
    return d;
  }
  irq_domain *linear(unsigned size) { return keep(irq_domain_add_linear(nullptr, size, &fake_ops, &fc)); }
  // A free number, found without keeping it.
  static int next_free() {
    int n = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
    if (n > 0) irq_free_descs(static_cast<unsigned>(n), 1);
    return n;
  }
  void drop_domain(irq_domain *d) {
    irq_domain_remove(d);
    domains.erase(std::find(domains.begin(), domains.end(), d));
  }
};

// ---- The mapping table ------------------------------------------------------

TEST_F(IrqDomain, LinearMappingTable) {
  irq_domain *d = linear(16);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->revmap_size, 16u);
  EXPECT_EQ(d->hwirq_max, 16ul);

  // hwirq 0: the hint is raised to number 1 (0 means "unmapped").
  unsigned v0 = irq_create_mapping(d, 0);
  EXPECT_EQ(v0, 1u);
  EXPECT_EQ(irq_find_mapping(d, 0), v0);
  EXPECT_EQ(d->linear_revmap[0], v0);
  // The map operation named the domain after its chip.
  EXPECT_STREQ(d->name, "FAKE");

  // The number follows the hardware number where it is free.
  unsigned v15 = irq_create_mapping(d, 15);
  EXPECT_EQ(v15, 15u);
  // Repeated: the existing number, and no second map call.
  size_t calls = fc.calls.size();
  EXPECT_EQ(irq_create_mapping(d, 15), v15);
  EXPECT_EQ(fc.calls.size(), calls);
  // Unmapped: 0.
  EXPECT_EQ(irq_find_mapping(d, 7), 0u);

  // At the limit: refused, warned about, and the number given back.
  EXPECT_EQ(irq_create_mapping(d, 16), 0u);
  EXPECT_NE(warning_texts().find("error: hwirq 0x10 is too large for FAKE"), std::string::npos);
  EXPECT_EQ(__irq_alloc_descs(16, 16, 1, -1, nullptr, nullptr), 16);
  irq_free_descs(16, 1);
  EXPECT_EQ(irq_find_mapping(d, 16), 0u);

  // The association's effects on the line.
  irq_data *data = irq_get_irq_data(v15);
  EXPECT_EQ(data->domain, d);
  EXPECT_EQ(data->hwirq, 15ul);
  EXPECT_EQ(data->chip, &fc.chip);
  EXPECT_EQ(irq_to_desc(v15)->status_use_accessors & IRQ_NOREQUEST, 0u);
  EXPECT_EQ(irq_domain_get_irq_data(d, v15), data);
  EXPECT_EQ(irq_domain_get_irq_data(d, 3), nullptr);

  irq_dispose_mapping(v0);
  irq_dispose_mapping(v15);
  EXPECT_EQ(irq_find_mapping(d, 0), 0u);
  EXPECT_EQ(irq_find_mapping(d, 15), 0u);
}

TEST_F(IrqDomain, HardwareNumbersBeyondTheLinearMapGoThroughTheTree) {
  irq_domain *d = keep(__irq_domain_add(nullptr, 4, 0x20000, 0, &fake_ops, &fc));
  ASSERT_NE(d, nullptr);
  struct {
    unsigned long hwirq;
    bool in_tree;
  } const cases[] = {{3, false}, {4, true}, {165, true}, {0x1ffff, true}};
  std::vector<unsigned> virqs;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hwirq);
    unsigned v = irq_create_mapping(d, c.hwirq);
    ASSERT_NE(v, 0u);
    virqs.push_back(v);
    EXPECT_EQ(irq_find_mapping(d, c.hwirq), v);
    EXPECT_EQ(radix_tree_lookup(&d->revmap_tree, c.hwirq) != nullptr, c.in_tree);
    EXPECT_EQ(irq_create_mapping(d, c.hwirq), v);
  }
  // 165 wraps to the hint 5.
  EXPECT_EQ(virqs[2], 5u);
  for (unsigned v : virqs) irq_dispose_mapping(v);
  for (const auto &c : cases) EXPECT_EQ(irq_find_mapping(d, c.hwirq), 0u);
  EXPECT_EQ(d->revmap_tree.rnode, nullptr);
}

TEST_F(IrqDomain, TreeDomainMapsAnyHardwareNumber) {
  irq_domain *d = keep(irq_domain_add_tree(nullptr, &fake_ops, &fc));
  ASSERT_NE(d, nullptr);
  unsigned a = irq_create_mapping(d, 0x12345678);
  unsigned b = irq_create_mapping(d, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(irq_find_mapping(d, 0x12345678), a);
  EXPECT_EQ(irq_find_mapping(d, 0), b);
  EXPECT_EQ(irq_find_mapping(d, 0x12345679), 0u);
  irq_dispose_mapping(a);
  irq_dispose_mapping(b);
}

TEST_F(IrqDomain, LegacyDomainMapsItsRangeAndRefusesBeyond) {
  irq_domain *d = keep(irq_domain_add_legacy(nullptr, 8, 40, 8, &fake_ops, &fc));
  ASSERT_NE(d, nullptr);
  for (unsigned long hw = 8; hw < 16; hw++) EXPECT_EQ(irq_find_mapping(d, hw), 40 + hw - 8) << hw;
  EXPECT_EQ(fc.calls.front(), "map 40 8");
  EXPECT_EQ(fc.calls.back(), "map 47 15");
  EXPECT_EQ(irq_find_mapping(d, 7), 0u);

  EXPECT_EQ(irq_domain_associate(d, 48, 16), -EINVAL);
  EXPECT_NE(warning_texts().find("error: hwirq 0x10 is too large for FAKE"), std::string::npos);
  EXPECT_EQ(irq_get_irq_data(48)->domain, nullptr);
}

TEST_F(IrqDomain, SimpleDomainAssociatesFromItsFirstNumber) {
  irq_domain *d = keep(irq_domain_add_simple(nullptr, 4, 60, &irq_domain_simple_ops, nullptr));
  ASSERT_NE(d, nullptr);
  for (unsigned long hw = 0; hw < 4; hw++) EXPECT_EQ(irq_find_mapping(d, hw), 60 + hw);
  // Without a map operation the domain stays unnamed.
  EXPECT_EQ(d->name, nullptr);

  irq_domain *lazy = keep(irq_domain_add_simple(nullptr, 4, 0, &irq_domain_simple_ops, nullptr));
  for (unsigned long hw = 0; hw < 4; hw++) EXPECT_EQ(irq_find_mapping(lazy, hw), 0u);
}

// ---- Association errors --------------------------------------------------------

TEST_F(IrqDomain, AssociationErrors) {
  irq_domain *d = linear(8);
  ASSERT_EQ(irq_domain_associate(d, 20, 1), 0);
  host::printk_clear();

  struct {
    const char *what;
    unsigned virq;
    unsigned long hwirq;
    int refuse_with;
    int ret;
    const char *warning;  // or null
    const char *info;     // or null
  } const cases[] = {
      {"already in a domain", 20, 2, 0, -EINVAL, "error: virq20 is already associated", nullptr},
      {"no descriptor", NR_IRQS, 2, 0, -EINVAL, "error: virq160 is not allocated", nullptr},
      {"reserved by firmware: silent", 21, 3, -EPERM, -EPERM, nullptr, nullptr},
      {"map error", 22, 3, -ENOSPC, -ENOSPC, nullptr,
       "irq: FAKE didn't like hwirq-0x3 to VIRQ22 mapping (rc=-28)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fc.refuse_hwirq = c.refuse_with ? c.hwirq : ~0UL;
    fc.refuse_with = c.refuse_with;
    EXPECT_EQ(irq_domain_associate(d, c.virq, c.hwirq), c.ret);
    std::vector<std::string> infos;
    for (const host::printk_record &r : host::printk_log())
      if (r.level == 6) infos.push_back(r.text);
    if (c.info)
      EXPECT_EQ(infos, std::vector<std::string>{c.info});
    else
      EXPECT_TRUE(infos.empty()) << host::printk_raw();
    const bool warned = !host::take_warnings().empty();
    const std::string w = host::printk_raw();
    host::printk_clear();
    EXPECT_EQ(warned, c.warning != nullptr);
    if (c.warning) EXPECT_NE(w.find(c.warning), std::string::npos) << w;
    if (c.virq < NR_IRQS && c.virq != 20) {
      // A refused map leaves the number unassociated.
      EXPECT_EQ(irq_get_irq_data(c.virq)->domain, nullptr);
      EXPECT_EQ(irq_find_mapping(d, c.hwirq), 0u);
    }
  }
  irq_domain_disassociate(d, 20);
}

TEST_F(IrqDomain, DisposeUndoesTheAssociationAndFreesTheNumber) {
  irq_domain *d = linear(8);
  unsigned v = irq_create_mapping(d, 5);
  ASSERT_EQ(v, 5u);
  fc.calls.clear();

  irq_dispose_mapping(v);
  EXPECT_EQ(fc.calls, std::vector<std::string>{"unmap 5"});
  irq_data *data = irq_get_irq_data(v);
  EXPECT_EQ(data->domain, nullptr);
  EXPECT_NE(data->chip, &fc.chip);
  EXPECT_EQ(irq_find_mapping(d, 5), 0u);
  // The number is free again: it can be taken as a fixed number.
  EXPECT_EQ(__irq_alloc_descs(5, 5, 1, -1, nullptr, nullptr), 5);
  irq_free_descs(5, 1);

  // Number 0 and numbers without descriptor: nothing; in no domain: a warning.
  irq_dispose_mapping(0);
  irq_dispose_mapping(NR_IRQS);
  EXPECT_TRUE(host::take_warnings().empty());
  irq_dispose_mapping(v);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(fc.calls.size(), 1u);

  // Disassociating alone: the line may no longer be requested.
  unsigned u = irq_create_mapping(d, 4);
  EXPECT_EQ(irq_to_desc(u)->status_use_accessors & IRQ_NOREQUEST, 0u);
  irq_domain_disassociate(d, u);
  EXPECT_NE(irq_to_desc(u)->status_use_accessors & IRQ_NOREQUEST, 0u);
  EXPECT_EQ(irq_get_irq_data(u)->domain, nullptr);
  EXPECT_EQ(irq_find_mapping(d, 4), 0u);
  irq_free_descs(u, 1);
  fc.calls.resize(1);

  // Disassociating from the wrong domain is refused.
  irq_domain *other = linear(8);
  unsigned w = irq_create_mapping(d, 6);
  irq_domain_disassociate(other, w);
  EXPECT_NE(warning_texts().find("virq6 doesn't exist; cannot disassociate"), std::string::npos);
  EXPECT_EQ(irq_find_mapping(d, 6), w);
  irq_dispose_mapping(w);
}

// ---- Number allocation ------------------------------------------------------------

TEST_F(IrqDomain, AllocationHintWrapsThenFallsBackToOne) {
  // 165 modulo 160 is 5; with 5 upward taken the search restarts at 1.
  EXPECT_EQ(irq_domain_alloc_descs(-1, 1, 165, -1, nullptr), 5);
  ASSERT_EQ(__irq_alloc_descs(6, 6, NR_IRQS - 6, -1, nullptr, nullptr), 6);
  EXPECT_EQ(irq_domain_alloc_descs(-1, 1, 165, -1, nullptr), 1);
  // A fixed number is taken exactly or not at all.
  EXPECT_EQ(irq_domain_alloc_descs(7, 1, 0, -1, nullptr), -EEXIST);
  EXPECT_EQ(irq_domain_alloc_descs(2, 2, 0, -1, nullptr), 2);
  irq_free_descs(1, NR_IRQS - 1);

  // Nothing free at all: the mapping fails with 0.
  irq_domain *d = linear(8);
  ASSERT_EQ(__irq_alloc_descs(1, 1, NR_IRQS - 1, -1, nullptr, nullptr), 1);
  EXPECT_EQ(irq_create_mapping(d, 3), 0u);
  EXPECT_EQ(d->linear_revmap[3], 0u);
  irq_free_descs(1, NR_IRQS - 1);
}

TEST_F(IrqDomain, StrictMappingsTakeExactlyTheirNumbers) {
  irq_domain *d = linear(8);
  EXPECT_EQ(irq_create_strict_mappings(d, 50, 2, 4), 0);
  for (unsigned long hw = 2; hw < 6; hw++) EXPECT_EQ(irq_find_mapping(d, hw), 50 + hw - 2);
  // Any number of the range taken: the allocation error, nothing mapped.
  EXPECT_EQ(irq_create_strict_mappings(d, 52, 6, 2), -EEXIST);
  EXPECT_EQ(irq_find_mapping(d, 6), 0u);
  for (unsigned v = 50; v < 54; v++) irq_dispose_mapping(v);
}

TEST_F(IrqDomain, DirectMappingsUseTheIdenticalNumber) {
  irq_domain *d = keep(irq_domain_add_nomap(nullptr, 64, &fake_ops, &fc));
  ASSERT_NE(d, nullptr);
  unsigned v = irq_create_direct_mapping(d);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(irq_find_mapping(d, v), v);
  EXPECT_EQ(irq_get_irq_data(v)->hwirq, v);
  irq_dispose_mapping(v);
  EXPECT_EQ(irq_find_mapping(d, v), 0u);

  // No free number below the direct maximum.
  irq_domain *small = keep(irq_domain_add_nomap(nullptr, 1, &fake_ops, &fc));
  const int free_before = next_free();
  EXPECT_EQ(irq_create_direct_mapping(small), 0u);
  EXPECT_TRUE(host::printk_contains("irq: ERROR: no free irqs available below 1 maximum\n"));
  EXPECT_EQ(host::printk_log().back().level, 3);
  EXPECT_EQ(next_free(), free_before);

  // No domain and no default one.
  EXPECT_EQ(irq_create_direct_mapping(nullptr), 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

// ---- The default domain ------------------------------------------------------------

TEST_F(IrqDomain, DefaultDomainStandsInForNull) {
  EXPECT_EQ(irq_find_mapping(nullptr, 3), 0u);
  EXPECT_EQ(irq_create_mapping(nullptr, 5), 0u);
  EXPECT_NE(warning_texts().find("irq_create_mapping(, 5) called with NULL domain"), std::string::npos);

  irq_domain *d = linear(8);
  irq_set_default_host(d);
  unsigned v = irq_create_mapping(nullptr, 5);
  EXPECT_NE(v, 0u);
  EXPECT_EQ(irq_find_mapping(nullptr, 5), v);
  irq_dispose_mapping(v);
  drop_domain(d);
  EXPECT_EQ(irq_default_domain, nullptr);
}

// ---- Specifiers -----------------------------------------------------------------------

TEST_F(IrqDomain, XlateHelpersCheckTheirCellCount) {
  using xlate_fn = int (*)(irq_domain *, void *, const u32 *, unsigned, unsigned long *, unsigned *);
  const u32 cells[] = {9, 0x14};
  struct {
    const char *what;
    xlate_fn fn;
    unsigned count;
    int ret;
    unsigned long hwirq;
    unsigned type;
  } const cases[] = {
      {"onecell, none", irq_domain_xlate_onecell, 0, -EINVAL, 0, 0},
      {"onecell, one", irq_domain_xlate_onecell, 1, 0, 9, 0},
      {"onecell, two", irq_domain_xlate_onecell, 2, 0, 9, 0},
      {"twocell, one", irq_domain_xlate_twocell, 1, -EINVAL, 0, 0},
      {"twocell, two", irq_domain_xlate_twocell, 2, 0, 9, 4},
      {"onetwocell, none", irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0},
      {"onetwocell, one", irq_domain_xlate_onetwocell, 1, 0, 9, 0},
      {"onetwocell, two", irq_domain_xlate_onetwocell, 2, 0, 9, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned long hwirq = 0;
    unsigned type = 0;
    EXPECT_EQ(c.fn(nullptr, nullptr, cells, c.count, &hwirq, &type), c.ret);
    EXPECT_EQ(hwirq, c.hwirq);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(host::take_warnings().size(), c.ret ? 1u : 0u);
  }
}

TEST_F(IrqDomain, FwspecMappingAndTriggerTypes) {
  fwnode *fw = irq_domain_alloc_fwnode(&fc);
  ASSERT_NE(fw, nullptr);
  irq_domain *d = keep(irq_domain_create_linear(fw, 16, &fake_ops, &fc));

  irq_firmware_spec cells{fw, 2, {5, IRQ_TRIGGER_HIGH}};
  unsigned v = irq_create_fwspec_mapping(&cells);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(irq_find_mapping(d, 5), v);
  EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), IRQ_TRIGGER_HIGH);

  struct {
    const char *what;
    u32 type;
    unsigned expect;  // 0 or v
  } const again[] = {
      {"no type", IRQ_TRIGGER_NONE, v},
      {"same type", IRQ_TRIGGER_HIGH, v},
      {"conflicting type", IRQ_TRIGGER_LOW, 0},
  };
  for (const auto &c : again) {
    SCOPED_TRACE(c.what);
    host::printk_clear();
    irq_firmware_spec s{fw, 2, {5, c.type}};
    EXPECT_EQ(irq_create_fwspec_mapping(&s), c.expect);
    EXPECT_EQ(host::printk_contains("irq: type mismatch, failed to map hwirq-5 for <no-node>!\n"), c.expect == 0);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), IRQ_TRIGGER_HIGH);
  }

  // A mapped line without a type takes the one asked for.
  unsigned w = irq_create_mapping(d, 6);
  ASSERT_NE(w, 0u);
  irq_firmware_spec rising{fw, 2, {6, IRQ_TRIGGER_RISING}};
  EXPECT_EQ(irq_create_fwspec_mapping(&rising), w);
  EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(w)), IRQ_TRIGGER_RISING);

  // A cell count the translation refuses: nothing mapped.
  irq_firmware_spec short_spec{fw, 1, {7}};
  EXPECT_EQ(irq_create_fwspec_mapping(&short_spec), 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(irq_find_mapping(d, 7), 0u);

  // A node no domain serves, and no node without a default domain.
  fwnode *other = irq_domain_alloc_fwnode(nullptr);
  irq_firmware_spec unserved{other, 2, {1, 0}};
  host::printk_clear();
  EXPECT_EQ(irq_create_fwspec_mapping(&unserved), 0u);
  ASSERT_EQ(host::printk_log().size(), 1u);
  EXPECT_EQ(host::printk_log()[0].text, "irq: no irq domain found for <no-node> !\n");
  EXPECT_EQ(host::printk_log()[0].level, 4);
  irq_firmware_spec nonode{nullptr, 2, {1, 0}};
  EXPECT_EQ(irq_create_fwspec_mapping(&nonode), 0u);

  // The device-tree form goes the same way (no node: the default domain).
  irq_set_default_host(d);
  irq_of_spec of{nullptr, 2, {8, IRQ_TRIGGER_FALLING}};
  unsigned x = irq_create_of_mapping(&of);
  EXPECT_EQ(irq_find_mapping(d, 8), x);
  EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(x)), IRQ_TRIGGER_FALLING);

  irq_dispose_mapping(v);
  irq_dispose_mapping(w);
  irq_dispose_mapping(x);
  irq_domain_free_fwnode(other);
  drop_domain(d);
  irq_domain_free_fwnode(fw);
}

// An xlate operation whose type has bits above the trigger: they are cut.
int wide_type_xlate(irq_domain *, void *, const u32 *intspec, unsigned, unsigned long *hw, unsigned *type) {
  *hw = intspec[0];
  *type = 0x38;
  return 0;
}

TEST_F(IrqDomain, TypeBitsAboveTheTriggerAreCut) {
  const irq_domain_ops ops = {nullptr, nullptr, fake_map, nullptr, wide_type_xlate};
  irq_domain *d = keep(irq_domain_add_linear(nullptr, 8, &ops, &fc));
  irq_set_default_host(d);
  irq_firmware_spec cells{nullptr, 1, {2}};
  unsigned v = irq_create_fwspec_mapping(&cells);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), 0x8u);
  irq_dispose_mapping(v);
}

// ---- Finding a domain ------------------------------------------------------------------

int select_calls, match_calls;
int always_select(irq_domain *, irq_firmware_spec *, irq_domain_bus_token) { return ++select_calls, 1; }
int never_match(irq_domain *, void *node, irq_domain_bus_token) {
  EXPECT_EQ(node, nullptr);
  return ++match_calls, 0;
}

TEST_F(IrqDomain, MatchingByFirmwareNodeAndBusToken) {
  fwnode *fw = irq_domain_alloc_fwnode(&fc);
  irq_domain *any = keep(irq_domain_create_linear(fw, 4, &fake_ops, &fc));
  irq_domain *wired = keep(irq_domain_create_linear(fw, 4, &fake_ops, &fc));
  wired->bus_token = DOMAIN_BUS_WIRED;
  irq_firmware_spec cells{fw, 2, {0, 0}};
  // Newest first: the wired one answers both tokens it carries; with
  // another token only an untyped lookup finds one.
  EXPECT_EQ(irq_find_matching_fwspec(&cells, DOMAIN_BUS_WIRED), wired);
  EXPECT_EQ(irq_find_matching_fwspec(&cells, DOMAIN_BUS_ANY), wired);
  drop_domain(wired);
  EXPECT_EQ(irq_find_matching_fwspec(&cells, DOMAIN_BUS_WIRED), nullptr);
  EXPECT_EQ(irq_find_matching_fwspec(&cells, DOMAIN_BUS_ANY), any);
  // The fwspec path falls back from the wired token to any.
  EXPECT_NE(irq_create_fwspec_mapping(&cells), 0u);
  irq_dispose_mapping(irq_find_mapping(any, 0));

  // select is asked when the specifier has cells, match otherwise.
  const irq_domain_ops chooser = {never_match, always_select, nullptr, nullptr, nullptr};
  irq_domain *c = keep(irq_domain_add_linear(nullptr, 4, &chooser, nullptr));
  EXPECT_EQ(irq_find_matching_fwspec(&cells, DOMAIN_BUS_ANY), c);
  irq_firmware_spec empty{fw, 0, {}};
  EXPECT_EQ(irq_find_matching_fwspec(&empty, DOMAIN_BUS_ANY), any);
  EXPECT_EQ(select_calls, 1);
  EXPECT_EQ(match_calls, 1);

  drop_domain(c);
  drop_domain(any);
  irq_domain_free_fwnode(fw);
}

TEST_F(IrqDomain, FirmwareNodes) {
  int data;
  fwnode *fw = irq_domain_alloc_fwnode(&data);
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->type, 6u);
  auto *fwid = container_of(fw, irqchip_fwid, fwnode);
  EXPECT_EQ(fwid->data, &data);
  char want[32];
  snprintf(want, sizeof(want), "irqchip@%08lx", reinterpret_cast<unsigned long>(&data));
  EXPECT_STREQ(fwid->name, want);
  irq_domain_free_fwnode(fw);

  // Not an interrupt-chip node: refused with a warning.
  fwnode plain{5, nullptr};
  irq_domain_free_fwnode(&plain);
  irq_domain_free_fwnode(nullptr);
  EXPECT_EQ(host::take_warnings().size(), 2u);

  // Either allocation failing gives nothing and leaks nothing.
  for (unsigned long after : {0ul, 1ul}) {
    host::fail_allocations(after, 1);
    EXPECT_EQ(irq_domain_alloc_fwnode(&data), nullptr);
    host::stop_failing_allocations();
  }
}

// ---- Creation and removal failures ----------------------------------------------------------

TEST_F(IrqDomain, AllocationFailures) {
  host::fail_allocations(0, 1);
  EXPECT_EQ(irq_domain_add_linear(nullptr, 8, &fake_ops, &fc), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // A size whose table cannot exist fails the same way, never short.
  EXPECT_EQ(irq_domain_add_linear(nullptr, 0x40000000u, &fake_ops, &fc), nullptr);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(list_empty(&irq_domain_list));

  // The tree cannot take the reverse entry: the association is undone.
  irq_domain *d = keep(irq_domain_add_tree(nullptr, &fake_ops, &fc));
  // (1000 modulo 160: number 40 is tried.)
  host::fail_allocations(0, 100);
  EXPECT_EQ(irq_create_mapping(d, 1000), 0u);
  host::stop_failing_allocations();
  EXPECT_EQ(fc.calls, (std::vector<std::string>{"map 40 1000", "unmap 40"}));
  EXPECT_EQ(irq_get_irq_data(40)->domain, nullptr);
  EXPECT_EQ(__irq_alloc_descs(40, 40, 1, -1, nullptr, nullptr), 40);
  irq_free_descs(40, 1);
  // And it works once memory is back.
  unsigned v = irq_create_mapping(d, 1000);
  EXPECT_NE(v, 0u);
  EXPECT_EQ(irq_find_mapping(d, 1000), v);
  irq_dispose_mapping(v);
}

TEST_F(IrqDomain, RemovingADomainWithTreeEntriesWarnsAndDetachesItsLines) {
  irq_domain *d = irq_domain_add_tree(nullptr, &fake_ops, &fc);
  unsigned v = irq_create_mapping(d, 77);
  ASSERT_NE(v, 0u);
  irq_set_default_host(d);
  irq_domain_remove(d);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(irq_default_domain, nullptr);
  EXPECT_TRUE(list_empty(&irq_domain_list));
  // The line no longer points at the freed record: disposing of it only warns.
  EXPECT_EQ(irq_get_irq_data(v)->domain, nullptr);
  irq_dispose_mapping(v);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  irq_free_descs(v, 1);
}

}  // namespace
