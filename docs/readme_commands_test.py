#!/usr/bin/env python3
"""The README check (readme_commands.py) on small documents: what it takes
as the same commands and every way a translation can drift from them."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_commands  # noqa: E402

ORIGINAL = """# Tool

Two commands:

    scripts/run     # build, open the window
    scripts/test    # build, run every test

A pipeline:

    parallel --pipe -N 50 \\
        tool --format=jsonl -f - < keywords.txt > titles.jsonl  # keeps the order
                            # (a comment of its own)

```sql
-- the schema
CREATE TABLE keyword (id INTEGER PRIMARY KEY);  -- one a keyword
```

~~~
tool --db slice{#}.db 电脑
~~~
"""

# The same commands with the comments in Chinese and laid out anew.
TRANSLATION = """# Tool

两个命令：

    scripts/run   # 构建，打开窗口
    scripts/test  # 构建，运行全部测试

管道：

    parallel --pipe  -N 50 \\
        tool --format=jsonl -f - < keywords.txt > titles.jsonl   # 保持顺序

```sql
-- 表结构
CREATE TABLE keyword (id INTEGER PRIMARY KEY);  -- 每个关键词一行
```

~~~
tool --db slice{#}.db 电脑
~~~
"""


class ReadmeCommands(unittest.TestCase):
    def differences(self, translation):
        return readme_commands.differences("README.md", ORIGINAL, "README.zh-CN.md", translation)

    def test_comments_and_blanks_may_differ(self):
        self.assertEqual(self.differences(TRANSLATION), [])

    def test_every_drift_is_reported_with_its_block(self):
        cases = {
            "a changed option": ("--format=jsonl", "--format=csv", "code block 2"),
            "a changed keyword": ("slice{#}.db 电脑", "slice{#}.db 手机", "code block 4"),
            "a command left out": ("    scripts/test  # 构建，运行全部测试\n", "", "code block 1"),
            "a command added": ("    scripts/test", "    scripts/demo\n    scripts/test",
                                "code block 1"),
            "commands swapped": ("    scripts/run   # 构建，打开窗口\n    scripts/test",
                                 "    scripts/test\n    scripts/run", "code block 1"),
            "a changed statement": ("INTEGER PRIMARY KEY);  -- 每", "TEXT PRIMARY KEY);  -- 每",
                                    "code block 3"),
            "a block left out": ("~~~\ntool --db slice{#}.db 电脑\n~~~\n", "", "code block 4"),
            "a block added": ("管道：", "演示：\n\n    scripts/demo\n\n管道：", "code block 2"),
            "a command turned into a comment": ("    scripts/run ", "    # scripts/run ",
                                                "code block 1"),
        }
        for name, (old, new, block) in cases.items():
            with self.subTest(name):
                self.assertIn(old, TRANSLATION)
                report = self.differences(TRANSLATION.replace(old, new, 1))
                self.assertTrue(report, "the drift went unnoticed")
                self.assertTrue(report[0].startswith(block + ":"), report)

    def test_the_program_fails_on_drift_and_passes_the_same_commands(self):
        with tempfile.TemporaryDirectory() as folder:
            original = os.path.join(folder, "README.md")
            translation = os.path.join(folder, "README.zh-CN.md")
            with open(original, "w", encoding="utf-8") as file:
                file.write(ORIGINAL)
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readme_commands.py")
            for text, status in ((TRANSLATION, 0), (TRANSLATION.replace("-N 50", "-N 5"), 1)):
                with open(translation, "w", encoding="utf-8") as file:
                    file.write(text)
                run = subprocess.run([sys.executable, script, original, translation],
                                     capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if status:
                    self.assertIn("-N 5", run.stdout)


if __name__ == "__main__":
    unittest.main()
