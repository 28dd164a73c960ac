// The identity strings' sysctl files under "kernel": ostype, osrelease,
// version (read-only), hostname and domainname.
#include <varnu/init.h>
#include <varnu/rwsem.h>
#include <varnu/sysctl.h>
#include <varnu/utsname.h>

namespace varnu {

namespace {

// The same field in the caller's namespace as the row's in the initial one.
void *get_uts(const ctl_table *table) {
  // The row's data points into the initial namespace's name record. Its byte offset from
  // init_utsname() is added to the caller's utsname(), so the "hostname" row reaches the nodename
  // of whichever namespace the caller is in.
  const char *which = static_cast<const char *>(table->data);
  return reinterpret_cast<char *>(utsname()) + (which - reinterpret_cast<const char *>(init_utsname()));
}

}  // namespace

int proc_do_uts_string(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Works on a copy so the shared row keeps pointing at the initial namespace; get_uts and the
  // notify checks below both rely on that.
  ctl_table uts_table = *table;
  uts_table.data = get_uts(table);
  // Writers hold uts_sem exclusively and readers share it, so a string is never read while
  // half-written.
  if (write)
    down_write(&uts_sem);
  else
    down_read(&uts_sem);
  int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
  if (write)
    up_write(&uts_sem);
  else
    up_read(&uts_sem);
  // The match is made on the original row's data, which always names the initial namespace. A
  // write to any namespace's hostname or domainname therefore wakes that row's pollers.
  if (write) {
    if (table->data == init_utsname()->nodename) uts_proc_notify(UTS_PROC_HOSTNAME);
    if (table->data == init_utsname()->domainname) uts_proc_notify(UTS_PROC_DOMAINNAME);
  }
  return r;
}

namespace {

// Pollers of the host and domain names see each change.
DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

}  // namespace

void uts_proc_notify(uts_proc proc) {
  if (proc == UTS_PROC_HOSTNAME) proc_sys_poll_notify(&hostname_poll);
  if (proc == UTS_PROC_DOMAINNAME) proc_sys_poll_notify(&domainname_poll);
}

namespace {

// ostype, osrelease and version are read-only (0444). Only hostname and domainname are writable
// (0644), and only they carry the poll records that uts_proc_notify signals.
ctl_table uts_kern_table[] = {
    {"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, proc_do_uts_string},
    {"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, proc_do_uts_string},
    {"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, proc_do_uts_string},
    {"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, proc_do_uts_string, nullptr,
     &hostname_poll},
    {"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, proc_do_uts_string,
     nullptr, &domainname_poll},
    {},
};

ctl_table uts_root_table[] = {
    {"kernel", nullptr, 0, 0555, nullptr, uts_kern_table},
    {},
};

}  // namespace

ctl_table *utsname_sysctl_table() { return uts_root_table; }

int utsname_sysctl_init() {
  register_sysctl_table(uts_root_table);
  return 0;
}
device_initcall(utsname_sysctl_init);

}  // namespace varnu
