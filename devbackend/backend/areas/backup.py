"""Session backup: the archive export and import, jobs that really write and read a ZIP
file of the sessions kept by the `sessions` area (the trash is not exported)."""
import json
import os
import tempfile
import zipfile

from .. import jobs as jobs_mod
from ..common import ApiError, now_ts, require_object, text

ARCHIVE_FORMAT = "velmar-sessions"
ARCHIVE_VERSION = 1
MAX_MEMBER_BYTES = 64 * 1024 * 1024
MAX_SESSIONS = 100_000


def _member(session_id):
    return "sessions/%s/session.json" % session_id


def export_archive(sessions, path):
    """Writes the live sessions (a list; the trash is kept apart); returns their count."""
    live = list(sessions)
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".velmar-export-", suffix=".zip", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f, zipfile.ZipFile(f, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("manifest.json", json.dumps({
                "format": ARCHIVE_FORMAT, "version": ARCHIVE_VERSION, "exported_at": now_ts(),
                "sessions": [x["id"] for x in live]}))
            for x in live:
                z.writestr(_member(x["id"]), json.dumps(x))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return len(live)


def _read_json(z, name):
    info = z.getinfo(name)
    if info.file_size > MAX_MEMBER_BYTES:
        raise ValueError("%s is too large" % name)
    return json.loads(z.read(info).decode("utf-8"))


def _valid_record(record, session_id):
    if not isinstance(record, dict) or record.get("id") != session_id:
        return False
    lines = record.get("lines", [])
    seconds = record.get("seconds", 0)
    return (isinstance(lines, list)
            and all(isinstance(l, dict) and isinstance(l.get("text"), str) for l in lines)
            and isinstance(seconds, (int, float)) and not isinstance(seconds, bool)
            and seconds >= 0)


def import_archive(s, path):
    """Adds the archive's sessions whose ids are new (kept or in the trash); returns
    (added, skipped). Nothing is added unless the whole archive reads cleanly."""
    with zipfile.ZipFile(path) as z:
        try:
            manifest = _read_json(z, "manifest.json")
        except KeyError:
            raise ValueError("no manifest.json: not a session backup")
        if not isinstance(manifest, dict) or manifest.get("format") != ARCHIVE_FORMAT:
            raise ValueError("not a session backup")
        if manifest.get("version") != ARCHIVE_VERSION:
            raise ValueError("unsupported backup version %r" % manifest.get("version"))
        ids = manifest.get("sessions")
        if not isinstance(ids, list) or len(ids) > MAX_SESSIONS or \
                not all(isinstance(i, str) and i for i in ids):
            raise ValueError("the backup's session list is malformed")
        incoming = []
        for session_id in ids:
            try:
                record = _read_json(z, _member(session_id))
            except KeyError:
                raise ValueError("session %s is missing from the backup" % session_id)
            if not _valid_record(record, session_id):
                raise ValueError("session %s in the backup is malformed" % session_id)
            incoming.append(record)
    known = set(s.sessions) | set(s.session_trash)
    added = skipped = 0
    for record in incoming:
        if record["id"] in known:
            skipped += 1
            continue
        s.add_session(record["id"], record.get("lines", []), record.get("started_at"),
                      record.get("seconds", 0))
        s.sessions[record["id"]]["label"] = record.get("label")
        known.add(record["id"])
        added += 1
    return added, skipped


def routes(r, s):
    def failed_job(message):
        job = s.jobs.start(jobs_mod.Job(0.3, error=message))
        return {"status": "running", "job_id": job.id, "progress": 0}

    def sessions_backup(c):
        b = require_object(c["body"])
        path = text(b, "path")
        if not path.strip():
            raise ApiError(422, "path must not be empty")
        if not os.path.isabs(path):
            raise ApiError(422, "path must be absolute")
        kind = c["params"]["kind"]
        try:
            if kind == "export":
                count = export_archive(s.sessions.values(), path)
                result = {"sessions": count, "skipped": 0, "path": path}
            else:
                added, skipped = import_archive(s, path)
                result = {"sessions": added, "skipped": skipped, "path": path}
        except (OSError, ValueError, zipfile.BadZipFile) as err:
            s.event("warn", "sessions_%s_failed" % kind, {"error": str(err)})
            return failed_job("%s failed: %s" % ("Export" if kind == "export" else "Import", err))
        s.event("info", "sessions_%s" % kind, {"sessions": result["sessions"]})
        return s.start_job(1.5, result)

    r("POST", r"/sessions/(?P<kind>export|import)", sessions_backup)
