# The library variants: the virtual camera making, through `library`
# statements (man/zylstream-virtual.7), another of the choices the platform
# interface leaves open, then all of them at once, with each of the two other
# timestamp units. Each variant's statements, separated by commas, reach the
# runners in QUORLIN_TEST_LIBRARY_VARIANT.
set(library_variants
  settings-caller frame-buffer slot-kept readiness-counter empty-after-ready domain-other
  timestamps-us-from-0 timestamps-ns-near-2p63 all-us-from-0 all-ns-near-2p63)
set(variant.settings-caller "library settings caller")
set(variant.frame-buffer "library frame buffer")
set(variant.slot-kept "library slot kept")
set(variant.readiness-counter "library readiness counter")
set(variant.empty-after-ready "library empty-after-ready 2")
set(variant.domain-other "library domain other-camera-error")
set(variant.timestamps-us-from-0 "library timestamps us 0")
# 2^63 - 10^8: live timestamps cross 2^63 a tenth of a second after the
# library is loaded, while runs are under way; flood ones at the fourth frame.
set(variant.timestamps-ns-near-2p63 "library timestamps ns 9223372036754775808")
set(all_choices "${variant.settings-caller},${variant.frame-buffer},${variant.slot-kept},${variant.readiness-counter},${variant.empty-after-ready},${variant.domain-other}")
set(variant.all-us-from-0 "${all_choices},${variant.timestamps-us-from-0}")
set(variant.all-ns-near-2p63 "${all_choices},${variant.timestamps-ns-near-2p63}")
