// kop_product.cpp - the tools' board option: board number, MAC (or its
// tail) or interface name, mapped to a product index and a unit.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kop.h"
#include "quor_driver.h"

namespace {

// Asks the product's any-board node one u32 request.
int product_query(uint8_t product, int request, uint32_t *value) {
  kop_handle_t h;
  if (kop_open_any_board(&h, product) != 0) return ENODEV;
  *value = 0;
  int rc = kop_ioctl(h, request, value, sizeof *value);
  kop_close(h);
  return rc;
}

}  // namespace

extern "C" {

int kop_mac_to_product(const char *mac, uint8_t *product, int *unit) {
  if (mac == nullptr) return EINVAL;
  size_t len = strlen(mac);
  if (len < 3 || len > KOP_NIC_ID_STR_LEN - 1) return EINVAL;
  for (int p = 0; p <= KOP_MAX_PRODUCT; p++) {
    uint32_t max_boards;
    if (product_query((uint8_t)p, QUOR_GET_MAX_BOARDS, &max_boards)) continue;
    for (uint32_t u = 0; u < max_boards; u++) {
      kop_handle_t h;
      if (kop_open((int)u, -1, &h, (uint8_t)p) != 0) continue;
      quor_get_nic_id_t id = {};
      id.board = u;
      int rc = kop_ioctl(h, QUOR_GET_NIC_ID, &id, sizeof id);
      kop_close(h);
      if (rc) continue;
      char text[KOP_NIC_ID_STR_LEN];
      kop_nic_id_to_str(id.nic_id, text, sizeof text);
      // The text may be the tail of the id, e.g. its last two bytes.
      if (strcasecmp(mac, text + (KOP_NIC_ID_STR_LEN - 1 - len)) == 0) {
        *product = (uint8_t)p;
        *unit = (int)u;
        return 0;
      }
    }
  }
  return EINVAL;
}

int kop_boardnum_to_product(int boardnum, uint8_t *product, int *unit) {
  if (boardnum < 0) return EINVAL;
  uint32_t total = 0;
  for (int p = 0; p <= KOP_MAX_PRODUCT; p++) {
    uint32_t count, max_boards;
    if (product_query((uint8_t)p, QUOR_GET_BOARD_COUNT, &count) ||
        product_query((uint8_t)p, QUOR_GET_MAX_BOARDS, &max_boards))
      continue;
    if ((uint32_t)boardnum >= total + count) {
      total += count;
      continue;
    }
    // The product's boards map in ascending order onto the units whose
    // node opens.
    uint32_t index = (uint32_t)boardnum - total;
    for (uint32_t u = 0; u < max_boards; u++) {
      kop_handle_t h;
      if (kop_open((int)u, -1, &h, (uint8_t)p) != 0) continue;
      kop_close(h);
      if (index-- == 0) {
        *product = (uint8_t)p;
        *unit = (int)u;
        return 0;
      }
    }
    return EINVAL;
  }
  return EINVAL;
}

int kop_translate_to_product(const char *board, uint8_t *product, int *unit) {
  if (product == nullptr || unit == nullptr) return EINVAL;
  if (board == nullptr || *board == '\0')
    return kop_boardnum_to_product(0, product, unit);
  char text[KOP_NIC_ID_STR_LEN];
  uint8_t mac[6];
  if (kop_get_macaddr(board, mac) == 0) {
    kop_nic_id_to_str(kop_macaddr_to_nic_id(mac), text, sizeof text);
    board = text;
  }
  if (strchr(board, ':')) return kop_mac_to_product(board, product, unit);
  char *end;
  errno = 0;
  long n = strtol(board, &end, 10);
  if (end == board || *end != '\0' || errno || n < 0 || n > __INT_MAX__)
    return EINVAL;
  return kop_boardnum_to_product((int)n, product, unit);
}

}  // extern "C"
