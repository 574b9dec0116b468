#include "deskloom.hpp"
