// The collection requests: "elc_collect" (one channel) and
// "elc_collect_list" (channels in order, until one yields events).
#pragma once

#include "common_proto.piqi.pb.h"

void handle_collect(const common_proto::collect_input &in);
void handle_collect_list(const common_proto::collect_list_input &in);
