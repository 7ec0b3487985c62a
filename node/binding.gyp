{
  "targets": [
    {
      "target_name": "vilnor",
      "sources": [
        "src/addon.cpp",
        "src/records.cpp",
        "src/indices.cpp",
        "<!@(node scripts/sources.js)"
      ],
      "include_dirs": [
        "<!(node scripts/sources.js --include)",
        "<!(node scripts/sources.js --src)",
        "<!(node scripts/sources.js --bind)"
      ],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++14"],
      "cflags_cc": ["-std=c++20", "-fexceptions", "-O3"],
      "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/addon.map"]
    }
  ]
}
