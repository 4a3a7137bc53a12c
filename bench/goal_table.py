"""The goals' rows of the benchmark table: which output of which step each figure and its anchor
come from, the goal it is held to, and when it is met (bench/bench_results.py holds the table)."""
import re

from bench_results import Results, Table, counter, entry, either_way, errors, runs


def goal_table(out):
    """The goals' figures from the outputs in `out`, beside their anchors."""
    results = Results(out)
    get, at = results.get, results.at
    lipsync, corvex, audio = get("lipsync_2cores"), get("corvex_2cores"), get("audio")
    table = Table()
    minute_rows(table, results)
    # One lip-sync frame against OpenCV DNN, on both backends that run the lowered model, side by
    # side: the goal is the route int8 takes on an AVX2 processor or better (oneDNN's).
    cv = counter(lipsync, r"^lipSyncFrame/opencv_dnn/1/", "fps")
    for route, library, goal in (("onednn_int8", "oneDNN", 6), ("xnnpack_int8", "XNNPACK", None),
                                 ("onednn", "oneDNN", None), ("xnnpack", "XNNPACK", None)):
        for batch in (1, 2):
            fps = counter(lipsync, rf"^lipSyncFrame/{route}/{batch}/", "fps")
            name = "int8" if route.endswith("int8") else "fp32"
            table.add(f"lip-sync frame, {name} on {library}, batch {batch}, 2 cores", fps, "fps", anchor=cv,
                      anchor_name="OpenCV DNN", goal=f">= {goal}x" if goal and batch == 1 else "",
                      met=(fps / cv >= goal) if goal and batch == 1 and fps and cv else None,
                      **at("lipsync_2cores"))
    lipsync_thread_rows(table, results)
    first_frame_rows(table, results)
    # The lanes' memory beside one session's (proportional: the weights they map count once).
    for precision, cores, step, arg in (("fp32", 4, "lane_memory_4cores", 0), ("int8", 2, "lane_memory_2cores", 1)):
        lanes_mb = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "lanes_MB")
        session_mb = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "session_MB")
        lanes = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "lanes")
        share = lanes_mb / session_mb if lanes_mb is not None and session_mb else None
        table.add(f"lip-sync lanes' memory, {precision}, {lanes or 0:.0f} lanes on {cores} cores", lanes_mb, "MB",
                  anchor=session_mb, anchor_name="one session", higher_is_better=False, ratio=False,
                  goal="<= 10% of one session", met=share is not None and share <= 0.10,
                  note=f"({100 * share:.0f}% of one session)" if share is not None else "", **at(step))
    # The media mixer against the ffmpeg graph.
    ffmpeg = counter(corvex, r"^BM_FfmpegGraph4x1080pKey", "fps")
    mixer = counter(corvex, r"^BM_MixerCompose4x1080pKey/", "fps")
    # The CPU time of a frame (every thread) tells a busy machine's stretched frame rate from a slower mixer.
    mixer_cpu = counter(corvex, r"^BM_MixerCompose4x1080pKey/", "cpu_ms")
    table.add("mixer 4x1080p chroma key end to end, 2 cores", mixer, "fps", anchor=ffmpeg, anchor_name="ffmpeg graph",
              goal=">= 45 fps, >= 4x", met=bool(mixer and ffmpeg and mixer >= 45 and mixer / ffmpeg >= 4),
              note=f"({mixer_cpu:.1f} ms CPU a frame)" if mixer_cpu is not None else "", **at("corvex_2cores"))
    # Renderable views over the mixer's frame: a 960x540 and a 480x270 view at 1080p, read back.
    views = get("views_2cores")
    overlay = counter(views, r"^BM_FfmpegViewsOverlay1080p", "fps")
    composed = counter(views, r"^BM_ViewsPass1080p", "fps")
    table.add("views pass 1080p (960x540 + 480x270 over the mixer), 2 cores", composed, "fps", anchor=overlay,
              anchor_name="ffmpeg overlay", goal=">= 1.5x", met=bool(composed and overlay and composed / overlay >= 1.5),
              **at("views_2cores"))
    canvas_overlay = counter(views, r"^BM_FfmpegViewsWithCanvasOverlay1080p", "fps")
    with_canvas = counter(views, r"^BM_ViewsPassWithCanvas1080p", "fps")
    table.add("views pass 1080p under a full-frame canvas with a stroke, 2 cores", with_canvas, "fps",
              anchor=canvas_overlay, anchor_name="ffmpeg overlay", goal=">= 1.5x",
              met=bool(with_canvas and canvas_overlay and with_canvas / canvas_overlay >= 1.5), **at("views_2cores"))
    canvas_uploads = counter(views, r"^BM_ViewsPassWithCanvas1080p", "uploads_per_frame")
    table.add("  uploads a frame with the unchanged canvas", canvas_uploads, "", higher_is_better=False, goal="0",
              met=canvas_uploads == 0, ratio=False, **at("views_2cores"))
    elided = entry(views, r"^BM_ViewsElidedPass1080p")
    elided_ms = elided.get("real_time") if elided else None
    table.add("  an elided pass (the mixer's frame alone)", elided_ms, "ms", higher_is_better=False, goal="<= 0.5 ms",
              met=elided_ms is not None and elided_ms <= 0.5, ratio=False, **at("views_2cores"))
    uploads = counter(views, r"^BM_ViewsPass1080p", "uploads_per_frame")
    table.add("  uploads a frame of unchanged views", uploads, "", higher_is_better=False, goal="0",
              met=uploads == 0, ratio=False, **at("views_2cores"))
    scene = counter(corvex, r"^BM_GLProbe4x1080pKey_Fast", "fps")
    table.add("  the scene alone (no mixer), 2 cores", scene, "fps", anchor=ffmpeg, anchor_name="ffmpeg graph",
              **at("corvex_2cores"))
    # The person mask against its model alone: on the int8 route its manifest's ranges give it, and
    # on fp32 (what a model without ranges runs until its first use calibrates it).
    greenscreen = get("greenscreen_2cores")
    model = counter(greenscreen, r"^BM_SegmentationModelOpenCvDnn", "ms")
    for title, name, goal in (("hard edges, int8", "hard:1/int8:1", True), ("soft edges, int8", "hard:0/int8:1", False),
                              ("hard edges, fp32", "hard:1/int8:0", False)):
        mask = counter(greenscreen, rf"^BM_SegmentationMask720p/{name}/", "ms")
        table.add(f"720p person mask, {title}, 2 cores", mask, "ms", anchor=model,
                  anchor_name="its model alone, OpenCV DNN", higher_is_better=False,
                  goal="<= 33 ms, >= 2x faster" if goal else "",
                  met=bool(mask and model and mask <= 33 and model / mask >= 2) if goal else None,
                  **at("greenscreen_2cores"))
    for route, name in (("the int8 mask's route", "DefaultRoute"), ("XNNPACK int8", "XnnpackInt8Route"),
                        ("fp32", "Fp32Route")):
        item = entry(greenscreen, rf"^BM_SegmentationModel{name}")
        table.add(f"  its model alone on {route} ({item.get('label', '') if item else ''})",
                  counter(greenscreen, rf"^BM_SegmentationModel{name}", "ms"), "ms", anchor=model,
                  anchor_name="OpenCV DNN", higher_is_better=False, **at("greenscreen_2cores"))
    # The desktop capture input's grab against ffmpeg's x11grab.
    grabs = get("desktop_grab_2cores")
    grab = counter(grabs, r"^BM_DesktopGrab1080p", "ms_per_frame")
    x11grab = counter(grabs, r"^BM_FfmpegX11Grab1080p", "ms_per_frame")
    table.add("1080p desktop grab per frame, 2 cores", grab, "ms", anchor=x11grab, anchor_name="ffmpeg x11grab",
              higher_is_better=False, goal="<= 2x x11grab", met=bool(grab and x11grab and grab <= 2 * x11grab),
              **at("desktop_grab_2cores"))
    # The recorder against the ffmpeg command line on the same frames, and the share output.
    outputs = get("outputs_2cores")
    for preset, arg in (("veryfast", 0), ("ultrafast", 1)):
        recorder = counter(outputs, rf"^BM_RecorderEncode1080p/preset:{arg}", "fps")
        cli = counter(outputs, rf"^BM_FfmpegEncode1080p/preset:{arg}", "fps")
        table.add(f"1080p recording, x264 {preset}, 2 cores", recorder, "fps", anchor=cli, anchor_name="ffmpeg CLI",
                  goal=">= 0.9x", met=bool(recorder and cli and recorder >= 0.9 * cli), **at("outputs_2cores"))
    longest = counter(outputs, r"^BM_RecorderEncode1080p/preset:0", "longest_append_ms")
    table.add("  longest recorder append while encoding", longest, "ms", higher_is_better=False, goal="<= 1 ms",
              met=longest is not None and longest <= 1, ratio=False, **at("outputs_2cores"))
    # Exporting an edit against the ffmpeg command line's graph of the same clips.
    exports = get("export_2cores")
    for case, arg, anchor_name, goal in (("1 s dissolve", 0, "ffmpeg xfade", True),
                                         ("dissolve and watermark", 1, "ffmpeg xfade + overlay", False)):
        exported = counter(exports, rf"^BM_Export1080pDissolve/watermark:{arg}", "fps")
        graph = counter(exports, rf"^BM_FfmpegXfade1080p/watermark:{arg}", "fps")
        table.add(f"60 s 1080p export, {case}, 2 cores", exported, "fps", anchor=graph, anchor_name=anchor_name,
                  goal=">= 0.8x" if goal else "", met=bool(exported and graph and exported >= 0.8 * graph) if goal else None,
                  **at("export_2cores"))
    # Reading a recording's actions stream: linear in its commands.
    reads = {n: entry(outputs, rf"^BM_ReadActionsStream/commands:{n}(/|$)") for n in (10000, 100000)}
    read_ms = {n: float(item["real_time"]) if item and not item.get("error_occurred") else None
               for n, item in reads.items()}
    small, large = read_ms[10000], read_ms[100000]
    table.add("actions stream of 100,000 commands read", large, "ms",
              anchor=10 * small if small else None, anchor_name="10x the 10,000-command read",
              higher_is_better=False, goal="<= 1.5x the anchor (linear)",
              met=bool(large and small and large <= 15 * small), **at("outputs_2cores"))
    # Opening a document of distinct items and writing a stream whose commands share one time: linear.
    for figure, name, anchor_name in (
            ("document of 1,000,000 items opened", "BM_OpenDocumentWithDistinctIds", "10x the 100,000-command open"),
            ("1,000,000 commands at one time written", "BM_WriteActionsStreamAtOneTime",
             "10x the 100,000-command write")):
        small, large = (counter(outputs, rf"^{name}/commands:{n}(/|$)", "real_time") for n in (100000, 1000000))
        table.add(figure, large, "ms", anchor=10 * small if small else None, anchor_name=anchor_name,
                  higher_is_better=False, goal="<= 1.5x the anchor (linear)",
                  met=bool(large and small and large <= 15 * small), **at("outputs_2cores"))
    many_members_rows(table, results)
    share = counter(outputs, r"^BM_ShareOutputFrame1080p", "ms")
    copy = counter(outputs, r"^BM_PlainShmCopy1080p", "ms")
    table.add("1080p frame shared with another process", share, "ms", anchor=copy, anchor_name="plain copy into shm",
              higher_is_better=False, goal="<= 1.5x, <= 3 ms", met=bool(share and copy and share <= 1.5 * copy and share <= 3),
              **at("outputs_2cores"))
    # A JPEG whose few hundred cheap scans each visit a whole 8192x8192 image (a minute as OpenCV and Qt
    # read it), refused after about the work of a real progressive file as large.
    decoding = get("image_decoding_2cores")
    refused, decoded = (counter(decoding, rf"^{name}/", "real_time")
                        for name in ("BM_ManyScanJpegRefused", "BM_ProgressiveJpegDecoded"))
    table.add("JPEG of 480 scans over 8192x8192 refused", refused, "ms", anchor=decoded,
              anchor_name="a real one as large decoded", higher_is_better=False, goal="<= 1.5x",
              met=bool(refused and decoded and refused <= 1.5 * decoded), **at("image_decoding_2cores"))
    hostile_document_rows(table, results)
    # Cold start, quiet and busy.
    for mode in results.modes("cold_start"):
        cold = get("cold_start", mode)
        tray = cold.get("tray_icon_median_ms") if cold else None
        table.add("cold start to the tray icon (median)", tray, "ms", goal="<= 250 ms",
                  met=tray is not None and tray <= 250, **at("cold_start", mode))
        table.add("  cold start to the Sign In window (median)",
                  cold.get("sign_in_window_median_ms") if cold else None, "ms", **at("cold_start", mode))
    # What she costs while she only waits, against a video player showing the same loop.
    for mode in results.modes("idle_cpu"):
        idle = get("idle_cpu", mode) or {}
        player = idle.get("player")
        player_ms = player["program_ms_per_s"] if player else None
        for spell, title in (("shown", "her idle face shown"), ("closed", "her window closed")):
            figures = idle.get(spell)
            value = figures["program_ms_per_s"] if figures else None
            top = ((figures or {}).get("busiest_threads") or [{}])[0]
            note = f"(busiest thread {top.get('name', '?')}: {top.get('ms_per_s', 0):.0f} ms a second)"
            note = note if figures else ""
            if spell == "shown":
                size = f", {figures['width']}x{figures['height']}" if figures else ""
                table.add(f"idle CPU a second, {title}{size}", value, "ms", anchor=player_ms,
                          anchor_name="ffplay, the same loop", higher_is_better=False, goal="<= 1.5x ffplay",
                          met=value is not None and bool(player_ms) and value <= 1.5 * player_ms, note=note,
                          **at("idle_cpu", mode))
            else:
                table.add(f"  idle CPU a second, {title}", value, "ms", higher_is_better=False, goal="<= 10 ms",
                          met=value is not None and value <= 10, ratio=False, note=note, **at("idle_cpu", mode))
    # Idle memory: the goal is on the resident size after sign-in (PSS shifts with what else maps the
    # same libraries, RSS and USS do not).
    for mode in results.modes("first_run_memory"):
        memory = get("first_run_memory", mode) or {}
        for phase, title in (("after_sign_in", "after sign-in"), ("stored_session", "with the stored session")):
            figures = memory.get(phase)
            rss = figures.get("rss_mb") if figures else None
            goal = phase == "after_sign_in"
            table.add(f"idle memory {title}: RSS", rss, "MB", higher_is_better=False,
                      goal="<= 175 MB" if goal else "", met=(rss is not None and rss <= 175) if goal else None,
                      note=f"(PSS {figures['pss_mb']:.0f} MB, USS {figures['uss_mb']:.0f} MB, the program's own USS "
                      f"{figures['program_uss_mb']:.0f} MB)" if figures else "", **at("first_run_memory", mode))
    # Echo cancellation through the room against the straight path.
    for figure, name, unit, goal, minimum in (("ERLE", "erle_db", "dB", ">= 20 dB", 20),
                                              ("near-end correlation", "near_end_correlation", "", ">= 0.8", 0.8)):
        room = counter(audio, r"BM_EchoReturnLossEnhancement/room", name)
        direct = counter(audio, r"BM_EchoReturnLossEnhancement/direct", name)
        table.add(f"echo through a room: {figure}", room, unit, anchor=direct, anchor_name="straight path",
                  goal=goal, met=room is not None and room >= minimum, ratio=False, **at("audio"))
    other_rows(table, results)
    return table


def many_members_rows(table, results):
    """Track files and a document of many JSON members, read or packed on one core beside the
    program's own parser, and a recording of many local web pages beside as many pictures."""
    get, at = results.get, results.at
    keys = get("many_keys_1core")
    for kind, name in ((0, "transcript"), (1, "scene changes")):
        for count, goal_ms in ((100000, 1000), (1000000, 10000)):
            read = counter(keys, rf"^BM_TrackFileWithManyKeys/scenes:{kind}/keys:{count}/", "real_time")
            plain = counter(keys, rf"^BM_PlainParserWithManyKeys/scenes:{kind}/keys:{count}/", "real_time")
            table.add(f"{name} file with {count:,} keys read, 1 core", read, "ms", anchor=plain,
                      anchor_name="the program's parser", higher_is_better=False, goal=f"<= {goal_ms // 1000} s",
                      met=read is not None and read <= goal_ms, **at("many_keys_1core"))
    repack = counter(keys, r"^BM_RepackDocumentWithManyKeys/keys:100000/", "real_time")
    table.add("document with 100,000 keys packed again, 1 core", repack, "ms", higher_is_better=False,
              goal="<= 1 s", met=repack is not None and repack <= 1000, ratio=False, **at("many_keys_1core"))
    # Each page probed once as it enters, against the same items shown as pictures (nothing probed).
    hostile = get("hostile_documents")
    pages, pictures = (counter(hostile, rf"^BM_RecordingLocalPages/pages:100000/probed:{p}/", "real_time")
                       for p in (1, 0))
    table.add("100,000 local web pages recorded", pages, "ms", anchor=pictures, anchor_name="as many pictures",
              higher_is_better=False, goal="<= 2x the anchor", met=bool(pages and pictures and pages <= 2 * pictures),
              **at("hostile_documents"))


def hostile_document_rows(table, results):
    """Documents whose items all share one hash value against the same with distinct items: opening,
    writing and reading a transcript stay near the distinct ones' time."""
    step = "hostile_documents"
    documents = results.get(step)
    for name, what, size in (("BM_OpenDocument", "document opened", "commands"),
                             ("BM_WriteMoves", "stream of moves written", "commands"),
                             ("BM_ReadTranscript", "transcript read", "words")):
        for count in (100000, 1000000):
            colliding = entry(documents, rf"^{name}/{size}:{count}/colliding:1")
            distinct = entry(documents, rf"^{name}/{size}:{count}/colliding:0")
            if colliding is None and distinct is None:
                continue
            value = float(colliding["real_time"]) if colliding and not colliding.get("error_occurred") else None
            anchor = float(distinct["real_time"]) if distinct and not distinct.get("error_occurred") else None
            table.add(f"hostile {what}: {count:,} {size} of one hash value", value, colliding.get("time_unit", "ms")
                      if colliding else "ms", anchor=anchor, anchor_name="distinct ones", higher_is_better=False,
                      **results.at(step))


# The benchmarks the rows above take their figures from; every other one gets a row a benchmark.
GOAL_STEPS = {"lipsync_2cores", "lipsync_threads_1", "lipsync_threads_2", "lipsync_threads_4", "speech_to_lips_2cores", "speech_to_lips_opencv_2cores", "speech_to_lips_4cores",
              "speech_to_lips_slow_2cores", "lane_memory_4cores", "lane_memory_2cores", "corvex_2cores", "views_2cores",
              "audio", "greenscreen_2cores", "desktop_grab_2cores", "outputs_2cores", "export_2cores",
              "hostile_documents", "many_keys_1core", "image_decoding_2cores", "cold_start",
              "first_run_memory", "idle_cpu"}


def other_rows(table, results):
    """A row for each benchmark of the steps without goals: its time, and its counters beside it."""
    for step in sorted(results.steps() - GOAL_STEPS):
        for mode in results.modes(step):
            seen = set()
            for item in (results.get(step, mode) or {}).get("benchmarks", []):
                name = item.get("run_name", item.get("name", ""))
                if item.get("run_type", "iteration") != "iteration" or name in seen:
                    continue
                seen.add(name)
                done = runs(results.get(step, mode), "^" + re.escape(name) + "$")
                broken = trouble(errors(results.get(step, mode), "^" + re.escape(name) + "$"))
                times = [float(run["real_time"]) for run in done]
                counters = {key: value for key, value in item.items() if key not in ITEM_KEYS
                            and isinstance(value, (int, float))}
                note = ", ".join(f"{key} {value:.4g}" for key, value in list(counters.items())[:4])
                parts = [f"runs: {', '.join(f'{t:.3g}' for t in times)}"] if len(times) > 1 else []
                parts += [note] if note else []
                parts += [broken] if broken else []
                table.add(f"{step}: {name}", max(times) if times else None, item.get("time_unit", ""),
                          higher_is_better=False, met=False if broken else None,
                          note=f"({'; '.join(parts)})" if parts else "", **results.at(step, mode))


# The keys of a Google Benchmark entry that are not counters.
ITEM_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
             "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
             "error_occurred", "error_message", "aggregate_name", "aggregate_unit"}


def trouble(errored, no_frame=0):
    """The note of runs that ended in an error or answers that got no frame; empty when none did.
    Either fails the row."""
    said = []
    if no_frame:
        said.append(f"{no_frame:.0f} answer{'s' if no_frame != 1 else ''} without a frame")
    if errored:
        said.append(f"{errored} run{'s' if errored != 1 else ''} ended in an error")
    return "; ".join(said)


def runs_note(values, text, broken):
    """"(runs: ...)" of several runs' figures, and what went wrong in any of them."""
    parts = [f"runs: {', '.join(text(v) for v in values)}"] if len(values) > 1 else []
    parts += [broken] if broken else []
    return f"({'; '.join(parts)})" if parts else ""


# The goal of a lip-sync frame beside other programs on its own CPUs, against its quiet time: a
# nice-19 worker on each should cost it little; beside two ordinary ones on each its fair share of
# a CPU is a third, three times the quiet time, and the goal is within 1.5 times that.
SHARED_GOALS = {"nice": 1.5, "shared": 4.5}


def lipsync_thread_rows(table, results):
    """One lip-sync frame on 1, 2 and 4 threads, on both libraries in both precisions: quiet, and in
    each mode with the benchmark's own CPUs loaded, its time against the quiet one."""
    for cores in (1, 2, 4):
        step = f"lipsync_threads_{cores}"
        if step not in results.steps():
            continue
        for route, library in (("onednn_int8", "oneDNN"), ("xnnpack_int8", "XNNPACK"), ("onednn", "oneDNN"),
                               ("xnnpack", "XNNPACK")):
            precision = "int8" if route.endswith("int8") else "fp32"
            pattern = rf"^lipSyncFrame/{route}/1/"
            quiet_fps = counter(results.get(step, "quiet"), pattern, "fps")
            quiet = 1000 / quiet_fps if quiet_fps else None
            for mode in results.modes(step):
                fps = counter(results.get(step, mode), pattern, "fps")
                cpu = counter(results.get(step, mode), pattern, "cpu_ms")
                ms = 1000 / fps if fps else None
                stretch = SHARED_GOALS.get(mode)
                table.add(f"lip-sync frame, {precision} on {library}, {cores} thread{'s' if cores > 1 else ''}", ms,
                          "ms", anchor=quiet if mode != "quiet" else None, anchor_name="quiet",
                          higher_is_better=False, goal=f"<= {stretch:g}x quiet" if stretch else "",
                          met=(ms <= stretch * quiet) if stretch and ms and quiet else None,
                          note=f"({cpu:.1f} ms CPU a frame)" if cpu is not None else "", **results.at(step, mode))


# The sustained answers: (what, cores, step, the benchmark's int8 argument, its goal). The model run
# three times a frame stands for a machine whose lanes cannot make a frame every tick: the player
# plans for what they can make, at least a frame in three ticks here.
MINUTES = (("int8", 2, "speech_to_lips_2cores", 1, 25), ("fp32", 4, "speech_to_lips_4cores", 0, 25),
           ("int8, the model run 3 times a frame", 2, "speech_to_lips_slow_2cores", 1, 25 / 3))


def minute_rows(table, results):
    """The avatar player through a minute of answer: every run's figures (several with --runs), in
    every mode it ran in: lip-synced frames a second, late frames, the rate planned for, how far the
    lips on screen ever were from the voice, where they started, and the process's CPU time."""
    get, at = results.get, results.at
    for precision, cores, step, arg, rate in MINUTES:
        for mode in results.modes(step):
            pattern = f"BM_SustainedAnswer/seconds:60/int8:{arg}/"
            done = runs(get(step, mode), pattern)
            broken = trouble(errors(get(step, mode), pattern))
            name = f"60 s answer, {precision}, {cores} cores: lip-synced frames/s"
            goal = f">= {rate:.3g} fps, 0 late"
            if not done:
                table.add(name, None, "fps", goal=goal, note=f"({broken})" if broken else "", **at(step, mode))
                continue
            met = [item.get("speaking_fps", 0) >= rate - 0.05 and item.get("late_frames") == 0
                   and item.get("dropped_ticks") == 0 for item in done]
            worst = min(done, key=lambda item: (item.get("speaking_fps", 0), -item.get("late_frames", 0)))
            late = [f"{item.get('late_frames', 0):.0f}" for item in done]
            first_second = sum(item.get("late_first_second", 0) for item in done)
            dropped = sum(item.get("dropped_ticks", 0) for item in done)
            elapsed = float(worst["real_time"])
            note = f"(late frames {', '.join(late)}; {first_second:.0f} in a first second; {dropped:.0f} dropped ticks"
            note += f"; {sum(met)} of {len(done)} runs met" if len(done) > 1 else ""
            note += f"; {broken})" if broken else ")"
            goal += " in every run" if len(done) > 1 else ""
            table.add(name, worst.get("speaking_fps"), "fps",
                      anchor=worst.get("ticks", 0) / elapsed if elapsed else None, anchor_name="clock ticks",
                      goal=goal, met=all(met) and not broken, note=note, **at(step, mode))
            # The rate planned for, and the ticks that kept the frame before where it is below a tick's.
            planned = [(item["planned_fps"], item.get("held_frames", 0)) for item in done if "planned_fps" in item]
            if planned:
                table.add(f"  lip-synced frames a second planned for, {precision}", min(p for p, _ in planned), "fps",
                          ratio=False, note=f"(runs: {', '.join(f'{p:.3g}' for p, _ in planned)}; ticks that kept "
                          f"the frame before: {', '.join(f'{h:.0f}' for _, h in planned)})", **at(step, mode))
            # The lips on screen against the voice at every tick: a frame kept, or shown a tick early.
            furthest = [max(item["lips_behind_max_ms"], item.get("lips_ahead_max_ms", 0)) for item in done
                        if "lips_behind_max_ms" in item]
            if furthest:
                table.add(f"  lips furthest from the voice at a shown frame, {precision}", max(furthest), "ms",
                          higher_is_better=False, goal="<= 40 ms",
                          met=len(furthest) == len(done) and max(furthest) <= 40 and not broken, ratio=False,
                          note=runs_note(furthest, lambda v: f"{v:.0f}", broken), **at(step, mode))
            # The lips against the voice: late or early alike, within 40 ms either way, in every run.
            behind = [item["behind_voice_ms"] for item in done if "behind_voice_ms" in item]
            if behind:
                table.add(f"  lips after the voice at the answer's start, {precision}", either_way(behind),
                          "ms", higher_is_better=False, goal="within 40 ms either way",
                          met=len(behind) == len(done) and all(abs(b) <= 40 for b in behind) and not broken,
                          ratio=False, note=runs_note(behind, lambda b: f"{b:.0f}", broken), **at(step, mode))
            # The process's CPU time (every thread, in ms) per second of the answer, and idle after it.
            cpu = [(item["cpu_ms_per_s"], item.get("idle_cpu_ms_per_s", 0)) for item in done if "cpu_ms_per_s" in item]
            if cpu:
                note = (f"(runs: {', '.join(f'{busy:.0f}' for busy, _ in cpu)}; idle after it "
                        f"{', '.join(f'{idle:.0f}' for _, idle in cpu)} ms a second" + (f"; {broken})" if broken else ")"))
                table.add(f"  CPU time a second of answer, {precision}", max(busy for busy, _ in cpu), "ms",
                          higher_is_better=False, ratio=False, met=False if broken else None, note=note,
                          **at(step, mode))


def first_frame_rows(table, results):
    """The first lip-synced frame after the answer's first window: the worst run's p95 (several with
    --runs), how long after the voice's first sample was heard the lips started (the p95 and the
    earliest of each run, the one furthest from the voice shown) and when the first word was heard."""
    get, at = results.get, results.at
    step = "speech_to_lips_2cores"
    for mode in results.modes(step):
        cv_p95 = counter(get("speech_to_lips_opencv_2cores", mode), r"BM_ChunkToFirstLipSyncedFrame/int8:0/", "p95_ms")
        for precision, arg in (("fp32", 0), ("int8", 1)):
            pattern = rf"BM_ChunkToFirstLipSyncedFrame/int8:{arg}/"
            done = runs(get(step, mode), pattern)
            broken = trouble(errors(get(step, mode), pattern), sum(item.get("no_frame_runs", 0) for item in done))
            # A goal's row fails on any such run; a row without a goal says so by failing too.
            held = (lambda ok: ok and not broken) if arg else (lambda ok: False if broken else None)
            p95s = [item["p95_ms"] for item in done if "p95_ms" in item]
            p95 = max(p95s) if p95s else None
            table.add(f"first lip-synced frame p95, {precision}, 2 cores", p95, "ms", anchor=cv_p95,
                      anchor_name="OpenCV DNN", higher_is_better=False, goal="<= 80 ms" if arg else "",
                      met=held(p95 is not None and p95 <= 80), note=runs_note(p95s, lambda v: f"{v:.0f}", broken),
                      **at(step, mode))
            behind = [(item["behind_voice_p95_ms"], item.get("behind_voice_min_ms", item["behind_voice_p95_ms"]))
                      for item in done if "behind_voice_p95_ms" in item]
            if behind:
                worst = either_way([value for pair in behind for value in pair])
                note = f"(runs: {', '.join(f'{p:.0f} / {e:.0f}' for p, e in behind)}" + (f"; {broken})" if broken else ")")
                table.add(f"  lips after the voice, p95 and earliest, {precision}", worst, "ms",
                          higher_is_better=False, goal="within 40 ms either way" if arg else "",
                          met=held(len(behind) == len(done) and all(abs(v) <= 40 for pair in behind for v in pair)),
                          ratio=False, note=note, **at(step, mode))
            # From the answer's first audio to its first sample heard: the voice waits for the lips.
            heard = [item["voice_heard_p95_ms"] for item in done if "voice_heard_p95_ms" in item]
            if heard:
                table.add(f"  first word heard after the answer's audio, p95, {precision}", max(heard), "ms",
                          higher_is_better=False, goal="<= 80 ms" if arg else "",
                          met=held(len(heard) == len(done) and max(heard) <= 80), ratio=False,
                          note=runs_note(heard, lambda v: f"{v:.0f}", broken), **at(step, mode))
