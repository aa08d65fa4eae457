// Pieces shared by the fixture, the sweep and the signal-time teardown.
#pragma once

#include <string>

namespace qel::testnet {

// Full path of a program found in PATH or the system directories.
std::string find_program(const std::string& name);

namespace detail {

// Matches qt<pid>_<n>_<role> (with_role) or qt<pid>_<n>, giving the pid.
bool parse_fixture_name(const std::string& name, long* pid, bool with_role);
bool process_alive(long pid);
// SIGKILLs every process whose network namespace is `ns` (never the caller).
int kill_processes_in(const std::string& ns);
// Kills what runs in `ns` and removes its name; empty string on success.
std::string remove_netns(const std::string& ns);
std::string log_root();

}  // namespace detail
}  // namespace qel::testnet
