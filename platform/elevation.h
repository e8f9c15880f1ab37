// Whether this process runs with administrator rights given by elevation.
#pragma once

// The token's TokenElevation; when Windows cannot say, the careful answer: elevated.
bool TokenElevated();
