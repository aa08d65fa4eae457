// The abstraction layer's checks as a plain 32-bit program (there is no
// 32-bit GoogleTest). Including the public headers also compiles every
// record layout assert with -m32.

#include <stdio.h>

#include "kop_checks.h"
#include "public_headers.h"

int main() {
  struct {
    const char *name;
    std::string (*check)();
  } checks[] = {
      {"piocopy_all_alignments", kopcheck::piocopy_all_alignments},
      {"piocopy_random_large", kopcheck::piocopy_random_large},
      {"doorbell_write", kopcheck::doorbell_write},
      {"vlan_tag_table", kopcheck::vlan_tag_table},
      {"mpool_exhaustion_and_reuse", kopcheck::mpool_exhaustion_and_reuse},
      {"mpool_bad_arguments", kopcheck::mpool_bad_arguments},
      {"nic_id_text", kopcheck::nic_id_text},
      {"cycles_from_environment", kopcheck::cycles_from_environment},
      {"cycles_zero_measures", kopcheck::cycles_zero_measures},
      {"no_boards", kopcheck::no_boards},
      {"board_text_errors", kopcheck::board_text_errors},
      {"c_and_cxx_record_sizes", kopcheck::c_and_cxx_record_sizes},
  };
  int failed = 0;
  for (const auto &c : checks) {
    std::string e = c.check();
    printf("%-28s %s%s\n", c.name, e.empty() ? "ok" : "FAILED: ", e.c_str());
    failed += !e.empty();
  }
  return failed ? 1 : 0;
}
