#include "settings/errors.h"
