// GNUstep includes this header under -fblocks; the blocks runtime is libBlocksRuntime.
#include <Block.h>
