"""Metrics: process, memory and disk figures (the panel reads the sessions' lengths from the sessions area)."""
import os


def routes(r, s):
    def metrics(c):
        flat = os.environ.get("VELMAR_DEVBACKEND_FLAT_METRICS") == "1"
        # A backend whose memory creeps up a little between reads, unless flat.
        s.metrics_reads = getattr(s, "metrics_reads", 0) + 1
        backend = 180 * 1024 * 1024 + (0 if flat else (s.metrics_reads % 7) * 3 * 1024 * 1024)
        return {
            "memory": {
                "backend": {"total_bytes": backend, "peak_rss_bytes": 240 * 1024 * 1024},
                "ui": {"bytes": 96 * 1024 * 1024, "name": "WebKitWebProcess"},
                "metric": "rss", "source": "psutil",
                "system_used_bytes": 13 * 1024 ** 3, "system_total_bytes": 16 * 1024 ** 3,
                "system_percent": 81.25,
            },
            "disk": {
                "total_bytes": 512 * 1024 ** 3, "free_bytes": 40 * 1024 ** 3, "percent": 92.2,
                "output_dir": "/home/user/Meetings", "output_dir_bytes": 350 * 1024 * 1024,
                "models_bytes": 460 * 1024 * 1024, "app_bundle_bytes": None,
                "app_total_bytes": 810 * 1024 * 1024,
            },
        }

    r("GET", r"/metrics", metrics)
