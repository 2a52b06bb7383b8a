<?php
// Stores every uploaded file in UPLOAD_DIR under the client's file name and
// never overwrites: an existing name is refused with 409.
$dir = $_SERVER['UPLOAD_DIR'] ?? '';
function answer(int $code, string $text): void {
    http_response_code($code);
    header('Content-Type: text/plain');
    header('Content-Length: ' . strlen($text));
    echo $text;
    exit;
}
if ($dir === '' || !is_dir($dir)) answer(500, "no upload directory\n");
$stored = 0;
foreach ($_FILES as $field => $entry) {
    // A field may carry one file or, as name[], a list of them.
    $names = (array)$entry['name'];
    $tmps = (array)$entry['tmp_name'];
    $errors = (array)$entry['error'];
    foreach ($names as $k => $name) {
        if ($errors[$k] !== UPLOAD_ERR_OK) answer(500, "upload error {$errors[$k]} for $field\n");
        $base = basename(str_replace('\\', '/', $name));
        if ($base === '' || $base === '.' || $base === '..') answer(400, "bad file name\n");
        $dest = $dir . '/' . $base;
        if (file_exists($dest)) answer(409, "exists: $base\n");
        if (!move_uploaded_file($tmps[$k], $dest)) answer(500, "cannot store $base\n");
        $stored++;
    }
}
answer(200, "stored $stored\n");
