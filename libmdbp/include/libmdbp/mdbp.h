#pragma once

// Everything an application of the database client library uses.
#include <libmdbp/backup.h>
#include <libmdbp/client.h>
#include <libmdbp/log.h>
#include <libmdbp/member.h>
#include <libmdbp/sql.h>
#include <libmdbp/status.h>
#include <libmdbp/types.h>
#include <libmdbp/uid.h>
