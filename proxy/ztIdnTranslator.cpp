#include <ratewell/proxy/ztIdnTranslator.h>

// The unit holds constants only; this file proves its header stands on its own.
