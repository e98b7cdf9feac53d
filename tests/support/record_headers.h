// Every wire record family.
#pragma once

#include "lorq-core/capability.h"
#include "lorq-core/capability_list.h"
#include "lorq-core/cache.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/frame.h"
#include "lorq-core/header.h"
#include "lorq-core/hello.h"
#include "lorq-core/object.h"
#include "lorq-core/schema.h"
#include "lorq-core/session_messages.h"
