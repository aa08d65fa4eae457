/*
 * quor_pci_ids.h - PCI identifiers of the adapters.
 *
 * The maker's real identifiers are not known to this tree: these are
 * placeholders, defined here once, that the device model presents and the
 * board-access library accepts by default. VEK_K7_VID and VEK_K7_DID
 * override the first vendor id and the first 10-gigabit device id at run
 * time, so the tools can be pointed at real boards without a rebuild.
 */
#ifndef QUOR_PCI_IDS_H
#define QUOR_PCI_IDS_H

#define QUOR_PCI_VENDOR_ID 0x7e57      /* first accepted vendor id */
#define QUOR_PCI_VENDOR_ID_2 0x7e58    /* second accepted vendor id */
#define QUOR_PCI_DEVICE_10G 0x0a10     /* 10-gigabit adapter (generation 8) */
#define QUOR_PCI_DEVICE_10G_2 0x0a11   /* second 10-gigabit device id */
#define QUOR_PCI_DEVICE_MULTIGEN 0x0a00 /* older boards: generation by revision */

#endif
