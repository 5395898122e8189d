export default {
  notifications: {
    aiDone: "AI 处理完成",
  },
};
