/*
 * Stores cameras, each with a video and a still stream kept as five columns apiece in the same
 * row. The helpers parse_stream and bind_stream take the first position of such a group, so the
 * same code serves both kinds in reads, inserts and updates. Lists, searches and lookups by id go
 * through the entity templates with kCamera, while the alias lookups fetch a single stream without
 * building a whole camera record.
 */
#include "camera_db.h"

#include "entity_common.h"

#include <libmdbp/uid.h>

namespace {

// Reads five neighbouring columns starting at first, counted from 0. With first = 8 the alias
// comes from column 8 and the password from column 12.
void parse_stream(mdbp_row *row, int first, CameraStream &stream) {
    stream.alias = db_column_text(row, first, kDbStreamAliasMax);
    stream.url = db_column_text(row, first + 1, kDbStreamUrlMax);
    stream.auth = mdbp_sql_column_int(row, first + 2);
    stream.username = db_column_text(row, first + 3, kDbStreamCredentialMax);
    stream.password = db_column_text(row, first + 4, kDbStreamCredentialMax);
}

// The row is laid out as 0-2 for the camera itself, 3-7 for the video stream, 8-12 for the still
// stream, then passage and zone.
bool parse_camera(mdbp_row *row, CameraRecord &camera) {
    camera.id = mdbp_sql_column_uid(row, 0);
    camera.name = db_column_text(row, 1, kDbNameMax);
    camera.display_on_control_page = mdbp_sql_column_int(row, 2) != 0;
    parse_stream(row, 3, camera.video);
    parse_stream(row, 8, camera.still);
    camera.passage = mdbp_sql_column_uid(row, 13);
    camera.zone = mdbp_sql_column_uid(row, 14);
    return true;
}

// parse_camera reads by position in this list, so the five columns of each stream must stay
// together and in the order parse_stream expects.
const DbQueryParts kParts{
    {{"camera.id"},
     {"camera.name"},
     {"camera.display_on_control_page"},
     {"camera.video_alias"},
     {"camera.video_url"},
     {"camera.video_auth"},
     {"camera.video_username"},
     {"camera.video_password"},
     {"camera.still_alias"},
     {"camera.still_url"},
     {"camera.still_auth"},
     {"camera.still_username"},
     {"camera.still_password"},
     {"camera.passage"},
     {"camera.zone"}},
    "FROM camera",
    "",
    "SELECT COUNT(DISTINCT camera.id)",
    "name",
};

const DbEntity<CameraRecord> kCamera{kParts, "FROM camera", "camera.id", "SELECT COUNT(*) FROM camera", parse_camera};

constexpr const char *kDelete = "DELETE FROM camera WHERE id = ?";

// Parameters count from 1 but result columns from 0, so first is not the number parse_stream gets:
// the INSERT binds the video stream from 4, while parse_camera reads it from 3. The order of the
// five values must match the SQL.
DbBinder &bind_stream(DbBinder &binder, int first, const CameraStream &stream) {
    return binder.bind_text(first, stream.alias)
        .bind_text(first + 1, stream.url)
        .bind_int(first + 2, stream.auth)
        .bind_text(first + 3, stream.username)
        .bind_text(first + 4, stream.password);
}

// The statement must have one placeholder, for the alias, and select the five stream columns in
// parse_stream's order. The return value tells whether the read worked and found whether a camera
// matched, so an unknown alias gives true with found false and an empty stream.
bool find_stream(const char *sql, const std::string &alias, CameraStream &stream, bool &found) {
    stream = CameraStream{};
    found = false;
    // Cameras without a stream of this kind carry '' as its alias.
    if (alias.empty())
        return true;
    DbStatement statement(sql);
    statement.bind_text(1, alias);
    return statement.read([&](mdbp_row *row) {
        // Only the first row fills the stream; later rows, if a statement returned more, would not
        // overwrite it.
        if (!found)
            parse_stream(row, 0, stream);
        found = true;
        return true;
    });
}

} // namespace

const DbQueryParts &db_camera_query_parts() { return kParts; }

bool db_camera_create(CameraRecord &camera) {
    camera.id = mdbp_uid_generate();
    DbStatement statement(
        "INSERT INTO camera (id, name, display_on_control_page, video_alias, video_url, video_auth, video_username, "
        "video_password, still_alias, still_url, still_auth, still_username, still_password, passage, zone) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // The fifteen parameters are split as 1-3 for the camera, 4-8 for video, 9-13 for still, 14
    // for passage and 15 for zone.
    statement.bind_uid(1, camera.id).bind_text(2, camera.name).bind_int(3, camera.display_on_control_page ? 1 : 0);
    bind_stream(statement, 4, camera.video);
    bind_stream(statement, 9, camera.still);
    statement.bind_uid(14, camera.passage).bind_uid(15, camera.zone);
    return statement.run();
}

bool db_camera_update(const CameraRecord &camera) {
    DbStatement statement(
        "UPDATE camera SET name = ?, display_on_control_page = ?, video_alias = ?, video_url = ?, video_auth = ?, "
        "video_username = ?, video_password = ?, still_alias = ?, still_url = ?, still_auth = ?, "
        "still_username = ?, still_password = ?, passage = ?, zone = ? WHERE id = ?");
    // The id moves from the front to the WHERE clause at the end, so the other positions are one
    // lower than in the INSERT: video starts at 3, still at 8, and the id is 15.
    statement.bind_text(1, camera.name).bind_int(2, camera.display_on_control_page ? 1 : 0);
    bind_stream(statement, 3, camera.video);
    bind_stream(statement, 8, camera.still);
    statement.bind_uid(13, camera.passage).bind_uid(14, camera.zone).bind_uid(15, camera.id);
    return statement.run();
}

bool db_camera_delete(std::int64_t id) { return db_run_with_id(kDelete, id); }

bool db_camera_delete_list(const std::vector<std::int64_t> &ids) { return db_run_for_ids({kDelete}, ids); }

bool db_camera_get(std::int64_t id, CameraRecord &camera) { return db_entity_get(kCamera, id, camera); }

bool db_camera_get_all(const DbSink<CameraRecord> &sink) { return db_entity_get_all(kCamera, sink); }

bool db_camera_count(std::int64_t &count) { return db_count(kCamera.count_sql, count); }

bool db_camera_search(const std::string &searchstring, const DbSink<CameraRecord> &sink) {
    return db_entity_search(kCamera, searchstring, sink);
}

DbPage db_camera_page(const PageRequest &request, const DbSink<CameraRecord> &sink, std::int64_t &page_count) {
    return db_entity_page(kCamera, request, sink, page_count);
}

bool db_camera_find_video_alias(const std::string &alias, CameraStream &stream, bool &found) {
    return find_stream("SELECT video_alias, video_url, video_auth, video_username, video_password FROM camera "
                       "WHERE video_alias = ? LIMIT 1",
                       alias, stream, found);
}

bool db_camera_find_still_alias(const std::string &alias, CameraStream &stream, bool &found) {
    return find_stream("SELECT still_alias, still_url, still_auth, still_username, still_password FROM camera "
                       "WHERE still_alias = ? LIMIT 1",
                       alias, stream, found);
}
