// Checks of the abstraction layer shared by the GoogleTest tests and the
// plain 32-bit test program. Each returns an empty string on success, else
// what went wrong.
#pragma once

#include <string>

namespace kopcheck {

std::string piocopy_all_alignments();  // src & 7 = 0..7, lengths 0..300
std::string piocopy_random_large();
std::string vlan_tag_table();
std::string mpool_exhaustion_and_reuse();
std::string mpool_bad_arguments();
std::string nic_id_text();
std::string cycles_from_environment();
std::string cycles_zero_measures();
std::string no_boards();
std::string board_text_errors();
std::string doorbell_write();
std::string c_and_cxx_record_sizes();

}  // namespace kopcheck
