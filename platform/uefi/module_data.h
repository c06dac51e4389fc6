// Marks the writable globals of the DXE driver. On the virtual board every boot is a fresh image
// load: the board restores this data to the values the image was built with before each boot,
// as a loader would. In a real image the marker adds nothing.
#pragma once

#if defined(BOARD_HOST_BUILD)
#define DXE_GLOBAL __attribute__((section("bpdxe_globals"), used))
#else
#define DXE_GLOBAL
#endif
