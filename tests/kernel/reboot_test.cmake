# The reboot code's calls of the user-mode helper go to the test's fakes
# (the helper itself is linked in through other callers).
target_link_options(${name} PRIVATE
  -Wl,--wrap=_ZN5varnu19call_usermodehelperEPKcPPcS3_i
  -Wl,--wrap=_ZN5varnu24__usermodehelper_disableENS_17umh_disable_depthE)
