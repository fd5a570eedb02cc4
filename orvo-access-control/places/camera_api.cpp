// Cameras: named video and still streams. Stream passwords are write-only;
// only the alias lookup of this machine's camera proxy reads them back.
#include "place_entities.h"
#include "place_requests.h"
#include "places_json.h"

#include "db/camera_db.h"

#include <libtul/log.h>
#include <libtul/types.h>

#include <vector>

namespace {

// Turns JSON requests into camera rows and rows back into JSON, and offers the operations as a
// table of functions in camera_family. Create and update both pass through camera_from_request,
// which must succeed before anything is written to the database. Replies are built by
// camera_to_json, which omits the stream passwords; camera_rest_streamsearch is the one path that
// includes them, and it checks where the request comes from first.
constexpr const char *kTag = "CAMERA";
// Exclusive upper bound: methods 0 to 3 are accepted.
constexpr std::int32_t kStreamAuthMethods = 4;

// The result still belongs to the enclosing object and must not be released. A missing key and a
// JSON null both give nullptr.
json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// keep_password: an absent password keeps the one already in stream.
bool stream_from_request(json_object *object, CameraStream &stream, bool keep_password) {
    // A missing "video" or "still" arrives here as nullptr, so both streams are mandatory.
    if (object == nullptr || !json_object_is_type(object, json_type_object))
        return false;
    // Fields are written straight into stream, so after a failure it may be half changed and the
    // caller must discard the record.
    if (!places::read_text(object, "alias", kDbStreamAliasMax, stream.alias) ||
        !places::read_text(object, "url", kDbStreamUrlMax, stream.url) ||
        !places::read_int32(object, "auth", stream.auth) ||
        !places::read_text(object, "username", kDbStreamCredentialMax, stream.username))
        return false;
    // A password that is present but unreadable is rejected even on update; only an absent or null
    // one keeps the old value. This relies on read_text leaving stream.password alone in that
    // case.
    if (!places::read_text(object, "password", kDbStreamCredentialMax, stream.password) &&
        !(keep_password && member(object, "password") == nullptr))
        return false;
    if (stream.auth < 0 || stream.auth >= kStreamAuthMethods) {
        tul_log_warning(kTag, "Invalid stream authentication method in stream object\n");
        return false;
    }
    return true;
}

} // namespace

// camera holds the stored row on update, so that absent passwords keep theirs.
int camera_from_request(json_object *body, CameraRecord &camera, bool keep_passwords) {
    if (!places::read_text(body, "name", kDbNameMax, camera.name) ||
        !places::read_bool(body, "display_on_control_page", camera.display_on_control_page) ||
        !places::read_id(body, "passage", camera.passage) || !places::read_id(body, "zone", camera.zone)) {
        tul_log_warning(kTag, "Missing parameter in new camera object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    if (!stream_from_request(member(body, "video"), camera.video, keep_passwords)) {
        tul_log_warning(kTag, "Invalid video stream in new camera object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    if (!stream_from_request(member(body, "still"), camera.still, keep_passwords)) {
        tul_log_warning(kTag, "Invalid still stream in new camera object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

// The caller owns the result, which is nullptr if the object could not be made.
json_object *stream_to_json(const CameraStream &stream, bool with_password) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    places::add_text(object, "alias", stream.alias);
    places::add_text(object, "url", stream.url);
    json_object_object_add(object, "auth", json_object_new_int(stream.auth));
    places::add_text(object, "username", stream.username);
    // The key is left out rather than sent empty, so a client that sends the object back in an
    // update does not overwrite the stored password.
    if (with_password)
        places::add_text(object, "password", stream.password);
    return object;
}

int camera_all(tul::JsonPtr &array) { return places::collect<CameraRecord>(db_camera_get_all, camera_to_json, array); }

int camera_get(int64_t id, tul::JsonPtr &object) { return places::read_one(db_camera_get, camera_to_json, id, object); }

int camera_create(json_object *body, int64_t &id) {
    CameraRecord camera;
    // There is no stored row to fall back on, so a new camera needs a password for both streams.
    int code = camera_from_request(body, camera, false);
    if (code != API_OK)
        return code;
    if (!db_camera_create(camera))
        return API_ERR_DATABASE;
    // Read from the record only after the insert; on failure the caller's id stays as it was.
    id = camera.id;
    return API_OK;
}

int camera_update(json_object *body) {
    int64_t id = 0;
    if (!places::read_id(body, "id", id))
        return API_ERR_MISSING_PARAMETER;
    CameraRecord camera;
    // The row must be loaded before the request is read over it, because an absent password is
    // filled from what the record already holds.
    if (!db_camera_get(id, camera))
        return API_ERR_DATABASE;
    int code = camera_from_request(body, camera, true);
    if (code != API_OK)
        return code;
    // An unknown id stays unknown: the update then touches no row.
    camera.id = id;
    return db_camera_update(camera) ? API_OK : API_ERR_DATABASE;
}

int camera_remove(int64_t id) { return db_camera_delete(id) ? API_OK : API_ERR_DATABASE; }

int camera_remove_list(const std::vector<int64_t> &ids) {
    return db_camera_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

int camera_search(const std::string &searchstring, tul::JsonPtr &array) {
    // The lambda binds the search string, leaving the one sink parameter that collect passes in.
    return places::collect<CameraRecord>(
        [&](const DbSink<CameraRecord> &sink) { return db_camera_search(searchstring, sink); }, camera_to_json, array);
}

int camera_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return places::collect_page<CameraRecord>(
        [&](const DbSink<CameraRecord> &sink, int64_t &count) { return db_camera_page(request, sink, count); },
        camera_to_json, array, page_count);
}

} // namespace

// The entries are matched by position, so their order must follow the members of EntityFamily.
const EntityFamily camera_family{
    "camera", "/v1/camera", kTag, false, true, false, nullptr,
    camera_all, camera_get, camera_create, camera_update, camera_remove, camera_remove_list, camera_search,
    camera_page,
};

json_object *camera_to_json(const CameraRecord &camera) {
    // Owns the object until release(), so the early return below frees everything added so far.
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    places::add_id(object.get(), "id", camera.id);
    places::add_text(object.get(), "name", camera.name);
    json_object_object_add(object.get(), "display_on_control_page",
                           json_object_new_boolean(camera.display_on_control_page));
    json_object *video = stream_to_json(camera.video, false);
    json_object *still = stream_to_json(camera.still, false);
    // Both streams are attached before they are checked. If only one could be made, it is then
    // freed together with the object; checking first would leak it.
    json_object_object_add(object.get(), "video", video);
    json_object_object_add(object.get(), "still", still);
    if (video == nullptr || still == nullptr)
        return nullptr;
    places::add_id(object.get(), "passage", camera.passage);
    places::add_id(object.get(), "zone", camera.zone);
    return object.release();
}

void camera_rest_streamsearch(tul_serv_req *req, tul_serv_res *res) {
    // The route guard lets in this machine's camera proxy without a token
    // and everyone else only with one. The stream's password is for the
    // proxy alone: another host gets the stream without it.
    const bool from_this_machine = tul_serv_req_is_local(req);
    std::string alias;
    if (!places::read_text(req->json, "alias", std::string::npos, alias)) {
        tul_log_warning(kTag, "Missing alias parameter\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    std::vector<char> decoded(alias.begin(), alias.end());
    decoded.push_back('\0');
    tul_type_url_decode(decoded.data(), static_cast<int32_t>(alias.size()));
    alias = decoded.data();
    db_fit_text(alias, kDbStreamAliasMax);

    CameraStream stream;
    bool found = false;
    if (!db_camera_find_video_alias(alias, stream, found) ||
        (!found && !db_camera_find_still_alias(alias, stream, found))) {
        tul_log_error(kTag, "Could not search the camera streams\n");
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (!found) {
        tul_log_warning(kTag, "No camera stream with alias '%s'\n", alias.c_str());
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    places::answer(res, API_OK, tul::JsonPtr(stream_to_json(stream, from_this_machine)));
}
