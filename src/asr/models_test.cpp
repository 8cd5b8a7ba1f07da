#include "asr/models.h"
