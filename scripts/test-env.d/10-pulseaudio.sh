# PulseAudio with a null sink as the speaker and a pipe source as the microphone.
if [ "${KALVO_TEST_AUDIO:-1}" != 0 ] && command -v pulseaudio >/dev/null 2>&1; then
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  mkdir -p "$PULSE_RUNTIME_PATH"
  export KALVO_TEST_MICROPHONE_FIFO="$KALVO_TEST_ROOT/microphone.fifo"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=speaker sink_properties=device.description=Speaker" \
    --load="module-pipe-source source_name=microphone file=$KALVO_TEST_MICROPHONE_FIFO format=s16le rate=48000 channels=1" \
    --load="module-always-sink" \
    >"$KALVO_TEST_ROOT/pulseaudio.log" 2>&1 &
  echo $! >>"$KALVO_TEST_PIDS"
  for _ in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl set-default-sink speaker >/dev/null 2>&1 || true
  pactl set-default-source microphone >/dev/null 2>&1 || true
fi
