// qel_query_nic_time: five samples of the adapter clock against host time.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kop_timing.h"
#include "qel.h"
#include "qeltest_common.h"

// Opens the device with hardware timestamping, binds a channel and prints five clock samples. Each
// line pairs the record from qel_getticks with a host time read separately just afterwards, so the
// two host values can be compared.
int main(int argc, char** argv) {
  testargs_t args;
  memset(&args, 0, sizeof args);
  test_parseargs("ltp", argc, argv, &args);

  QELTEST_CHECK(qel_init(QEL_API_VERSION));
  qel_device_t dev;
  QELTEST_CHECK(qel_open(&args.local_sin.sin_addr, QEL_OPEN_HW_TIMESTAMPING, &dev));
  printf("qel device opened\n");
  qel_channel_t ch;
  QELTEST_CHECK(qel_bind(dev, 0, args.port, nullptr, &ch));
  printf("pseudo channel bound\n");

  // -t is the pause between samples here.
  for (int i = 0; i < 5; i++) {
    qel_ticks_t t;
    QELTEST_CHECK(qel_getticks(dev, &t));
    unsigned long long stamp = kop_host_nsecs();
    printf("qel nic ticks %llu host %llu [stamp %llu] delay %llu \n",
           static_cast<unsigned long long>(t.nic_ticks), static_cast<unsigned long long>(t.host_nsecs),
           stamp, static_cast<unsigned long long>(t.host_nsecs_delay));
    // Zero takes the samples back to back. A negative value is printed but not slept on, since the
    // unsigned cast would turn it into an enormous pause.
    if (args.timeout) {
      printf("sleeping %d\n", args.timeout);
      if (args.timeout > 0) sleep(static_cast<unsigned>(args.timeout));
    }
  }
  QELTEST_CHECK(qel_close(dev));
  return 0;
}
