export default {
  notifications: {
    importDone: "导入完成",
    aiDone: "AI 处理完成",
    updateTitle: "发现新版本",
    updateBody: "Lorvix {{version}} 已下载，点击“安装更新”即可继续",
  },
};
