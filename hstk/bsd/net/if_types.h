// Interface types (the IANA ifType values the stack uses).
#pragma once

namespace bsd {

constexpr unsigned char IFT_OTHER = 0x1;
constexpr unsigned char IFT_ETHER = 0x6;
constexpr unsigned char IFT_LOOP = 0x18;
constexpr unsigned char IFT_L2VLAN = 0x87;
constexpr unsigned char IFT_IEEE8023ADLAG = 0xa1;

}  // namespace bsd
