// The component's library holds only its error type until the rest of its code lands.
#include "asr/errors.h"
