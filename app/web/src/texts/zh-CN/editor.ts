// Texts of the question editor.
export default {
  editorView: {
    saved: "已保存",
    savedWithNotes: "已保存，但{{notes}}。",
    noteSkipped: "同文件 {{count}} 题缺 META id 未入索引；跑 lorvix-lint 补齐",
    noteDuplicates: "内容与 {{ids}}{{more}} 完全重复",
    noteDuplicatesMore: " 等 {{count}} 题",
    saveRejected: "保存被拒：{{detail}}",
    diskFull: "磁盘空间不足，清理后重试。",
    fileLocked: "文件被占用或权限不足。",
    writeFailed: "写入失败，请检查磁盘与权限。",
    invalidUtf8: "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。",
    ioFailed: "操作失败：{{detail}}",
    unknownError: "未知错误",
    mediaAnchor: "% TODO 已导入媒体：{{fileName}}（{{placement}}{{dedupSuffix}}），放到正确位置后删掉本行",
    mediaDedup: " · dedup",
    mediaAllImported: "已导入 {{count}} 个媒体，末尾已追加锚点注释",
    mediaAllFailed: "全部 {{count}} 个媒体导入失败：{{error}}",
    mediaSomeFailed: "已导入 {{ok}} 个，{{fail}} 个失败（首个失败：{{file}}）",
    mediaPickerFailed: "导入媒体失败：{{error}}",
  },
};
