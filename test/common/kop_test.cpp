// Unit tests of the abstraction layer.

#include <gtest/gtest.h>

#include "kop_checks.h"

// EXPECT_EQ prints both strings when they differ, so a failing check's own text shows up in the
// test report.
#define KOP_CHECK(suite, name, check) \
  TEST(suite, name) { EXPECT_EQ(kopcheck::check(), ""); }

// Neither this list nor the table in kop_m32_test.cpp is generated from kop_checks.h, so a new
// check must be added to both.
KOP_CHECK(KopPiocopy, EveryAlignmentAndLengthTo300, piocopy_all_alignments)
KOP_CHECK(KopPiocopy, RandomLargeLengths, piocopy_random_large)
KOP_CHECK(KopDoorbell, WritesOneWholeRequest, doorbell_write)
KOP_CHECK(KopVlan, TagTable, vlan_tag_table)
KOP_CHECK(KopMpool, ExhaustionAndReuse, mpool_exhaustion_and_reuse)
KOP_CHECK(KopMpool, BadArguments, mpool_bad_arguments)
KOP_CHECK(KopNicId, MacIdAndText, nic_id_text)
KOP_CHECK(KopCycles, RateFromEnvironment, cycles_from_environment)
KOP_CHECK(KopCycles, ZeroOrNegativeFallsBackToMeasuring, cycles_zero_measures)
KOP_CHECK(KopBoards, NoBoardsGivesEmptyLists, no_boards)
KOP_CHECK(KopBoards, BoardTextErrors, board_text_errors)
KOP_CHECK(KopHeaders, CAndCxxAgreeOnRecordSizes, c_and_cxx_record_sizes)
