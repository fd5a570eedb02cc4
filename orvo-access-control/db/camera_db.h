#pragma once

// Cameras with their video and still streams, and the stream lookups of
// the camera alias service.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_camera_query_parts();

bool db_camera_create(CameraRecord &camera);
bool db_camera_update(const CameraRecord &camera);
bool db_camera_delete(std::int64_t id);
bool db_camera_delete_list(const std::vector<std::int64_t> &ids);
bool db_camera_get(std::int64_t id, CameraRecord &camera);
bool db_camera_get_all(const DbSink<CameraRecord> &sink);
bool db_camera_count(std::int64_t &count);
bool db_camera_search(const std::string &searchstring, const DbSink<CameraRecord> &sink);
DbPage db_camera_page(const PageRequest &request, const DbSink<CameraRecord> &sink, std::int64_t &page_count);

// found is false when no camera has the alias; an empty alias names no
// stream.
bool db_camera_find_video_alias(const std::string &alias, CameraStream &stream, bool &found);
bool db_camera_find_still_alias(const std::string &alias, CameraStream &stream, bool &found);
