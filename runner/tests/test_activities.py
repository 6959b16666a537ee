"""The activities a run reached (monkey's -v output) and those a package declares (aapt)."""

import shutil
import tempfile
import textwrap
import unittest

import runner_fixtures  # noqa: F401 - first: it puts the runner on the import path
from monkey_runner import activities

# `aapt dump xmltree app.apk AndroidManifest.xml` of a small package (recorded: building one
# needs the platform's android.jar, which Debian ships only in large SDK packages).
AAPT_TREE = textwrap.dedent("""\
    N: android=http://schemas.android.com/apk/res/android
      E: manifest (line=2)
        A: android:versionCode(0x0101021b)=(type 0x10)0x1
        A: package="com.example.shop" (Raw: "com.example.shop")
        E: uses-sdk (line=4)
          A: android:minSdkVersion(0x0101020c)=(type 0x10)0x15
        E: application (line=5)
          A: android:label(0x01010001)="Shop" (Raw: "Shop")
          E: activity (line=6)
            A: android:name(0x01010003)=".Main" (Raw: ".Main")
            E: intent-filter (line=7)
              E: action (line=8)
                A: android:name(0x01010003)="android.intent.action.MAIN" (Raw: "android.intent.action.MAIN")
          E: activity (line=11)
            A: android:name(0x01010003)="com.example.shop.cart.Cart" (Raw: "com.example.shop.cart.Cart")
          E: activity (line=12)
            A: android:exported(0x01010010)=(type 0x12)0x0
            A: android:name(0x01010003)="Settings" (Raw: "Settings")
          E: service (line=13)
            A: android:name(0x01010003)=".Sync" (Raw: ".Sync")
          E: activity-alias (line=14)
            A: android:name(0x01010003)=".Alias" (Raw: ".Alias")
    """)


class ActivitiesTest(unittest.TestCase):
    def test_activities_from_monkey_output(self):
        pkg = "com.example.shop"
        cases = [
            # name, output, activities
            ("several", "  // Allowing start of Intent { act=android.intent.action.MAIN "
                        "cat=[android.intent.category.LAUNCHER] cmp=com.example.shop/.Main } "
                        "in package com.example.shop\n"
                        "    // Allowing start of Intent { cmp=com.example.shop/com.example."
                        "shop.cart.Cart } in package com.example.shop\n",
             {"com.example.shop.Main", "com.example.shop.cart.Cart"}),
            ("other packages ignored",
             "// Allowing start of Intent { cmp=com.android.settings/.Settings } in package "
             "com.android.settings\n"
             "// Allowing start of Intent { cmp=com.example.shopping/.Main } in package "
             "com.example.shopping\n", set()),
            ("the same twice", "// Allowing start of Intent { cmp=com.example.shop/.Main } in "
                               "package com.example.shop\n" * 2, {"com.example.shop.Main"}),
            ("rejected starts are no activity", "// Rejecting start of Intent { cmp=com.example."
                                                "shop/.Main } in package com.example.shop\n",
             set()),
            ("no component", "// Allowing start of Intent { act=android.intent.action.VIEW } "
                             "in package com.example.shop\n", set()),
        ]
        for name, out, want in cases:
            with self.subTest(name):
                self.assertEqual(activities.reached_activities(out, pkg), want)
        # The same activity from two devices is one in the union (the service's).


    def test_declared_activities_from_aapt(self):
        self.assertEqual(activities.manifest_activities(AAPT_TREE, "com.example.shop"),
                         ["com.example.shop.Main", "com.example.shop.Settings",
                          "com.example.shop.cart.Cart"])
        # No aapt, or a file it cannot read: unknown, not zero.
        self.assertIsNone(activities.declared_activities("", "com.example.shop"))
        if shutil.which("aapt"):
            with tempfile.NamedTemporaryFile(suffix=".apk") as f:
                f.write(b"PK\x03\x04 not a package")
                f.flush()
                self.assertIsNone(activities.declared_activities(f.name, "com.example.shop"))


if __name__ == "__main__":
    unittest.main()
