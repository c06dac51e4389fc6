/*
 * Lists the four debug channels in order, ended by NULL.
 */
#include "diagnostics/debug_channels.h"

const DEBUG_CHANNEL *const DebugChannelTable[5] = {&gPortRedirectChannel, &gHdtChannel,
                                                   &gSerialChannel, &gFixedComChannel, NULL};
