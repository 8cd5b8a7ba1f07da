// The fixed errors of the practice component (normalization, analysis, grading). Callers compare
// them by identity with `is`; the service boundary reports both as "invalid.argument".
#pragma once

#include "base/error.h"

namespace dovira::practice {

// Input that no operation of the component accepts: text that is not valid UTF-8, an accuracy
// or rate out of range, negative counts.
inline const Error ErrInvalidInput = newError("practice: invalid input");

// Input larger than one sentence may be: too many bytes, tokens or code points to compare.
inline const Error ErrInputExceedsBudget = newError("practice: input exceeds sentence budget");

}  // namespace dovira::practice
