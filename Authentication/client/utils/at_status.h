// Status values shared by the foundation of the authentication library: the
// public codes, plus the one success value.
#pragma once

#include "zelkat_status.h"

#define AT_OK 0
