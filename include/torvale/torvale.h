/*
 * Torvale: the whole exported interface.
 *
 * The plain families (database, task, queue, user, utilities) have C linkage and this
 * header compiles as C. torvale/rss.h, included only for C++ callers, declares the RSS
 * family, which works with std::string and Json::Value. See torvale/types.h for the
 * conventions that every function follows.
 */
#ifndef TORVALE_TORVALE_H
#define TORVALE_TORVALE_H

#include "torvale/btconf.h"
#include "torvale/daemon.h"
#include "torvale/database.h"
#include "torvale/event.h"
#include "torvale/queue.h"
#include "torvale/task.h"
#include "torvale/types.h"
#include "torvale/user.h"
#include "torvale/utils.h"

#ifdef __cplusplus
#include "torvale/rss.h"
#endif

#endif /* TORVALE_TORVALE_H */
