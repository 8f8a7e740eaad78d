#include "config/AppConfig.h"
