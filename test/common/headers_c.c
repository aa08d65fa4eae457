/* The public headers compiled as C. */
#include "public_headers.h"

#define RECORD_SIZE(t) sizeof(t),
const size_t kop_c_record_sizes[] = {PUBLIC_RECORDS(RECORD_SIZE)};
const size_t kop_c_record_count =
    sizeof kop_c_record_sizes / sizeof kop_c_record_sizes[0];
